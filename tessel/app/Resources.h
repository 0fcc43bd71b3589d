#pragma once

// Registers the program's compiled-in resources (the tray icons and the
// connection-drop page, and the connection page). Safe to call more than once.
void registerTesselResources();
