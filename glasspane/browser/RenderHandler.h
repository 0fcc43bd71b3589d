#pragma once

#include "Browser.h"

// The pages' side of an engine, as one object: it sees every browser made
// and closed and every message between the viewer and a browser's pages, and
// gives the pages their scripts (Browser::setPageScript). One per engine
// (BrowserEngine::setRenderHandler); every call comes on the UI thread.
class RenderHandler
{
public:
    virtual ~RenderHandler() = default;

    // Before the browser's client hears of it and before its first load.
    virtual void onBrowserCreated(const BrowserPtr &) {}
    // The browser has closed; it takes no further calls.
    virtual void onBrowserClosed(const BrowserPtr &) {}
    // A message on its way to the browser's pages; the handler may change it.
    virtual void onMessageToPage(const BrowserPtr &, BridgeMessage &) {}
    // A message from the browser's pages, before its client gets it.
    virtual void onMessageFromPage(const BrowserPtr &, const BridgeMessage &) {}
};
