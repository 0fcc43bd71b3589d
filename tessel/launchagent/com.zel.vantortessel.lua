-- Tessel's trigger for the USB launch agent (the device manager): when a
-- phone is plugged in, the agent starts the program named here, from this
-- file's folder, with these arguments (an argument vector, no shell).
program = "tessel"
arguments = { "--launchagent" }
