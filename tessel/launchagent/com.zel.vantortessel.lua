-- Run by the USB launch agent when a phone is plugged in: starts Tessel from
-- the folder of this script, marked as started by the agent.
local folder = debug.getinfo(1, "S").source:match("^@(.*)[/\\]") or "."
local function quoted(text)
    return "'" .. text:gsub("'", "'\\''") .. "'"
end
os.execute(quoted(folder .. "/tessel") .. " --launchagent >/dev/null 2>&1 &")
