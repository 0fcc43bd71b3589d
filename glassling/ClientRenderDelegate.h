#pragma once

#include "PageObjectTables.h"
#include "QtWindowProperties.h"
#include "RenderHandler.h"
#include "RendererDataCache.h"

#include <map>
#include <memory>

namespace client_renderer {

// The render side of every browser of the engine, kept in the viewer's
// process: the engine runs no code of ours beside the pages, so the page
// objects are a page script (PageScript) and this keeps what a render
// process would know of each browser:
// - the view type it was announced with (the view-type messages), which
//   decides the objects its later documents get ("qtSettings" only until then);
// - its window properties ("QtProperties" both ways; the page's own writes are
//   taken only from the phone's pages), cached settings ("Renderer_CacheSetting")
//   and storage values ("Renderer_Storage").
// Each change installs the browser's page script anew, so later documents
// start with it, and stamps the message with the state's revision (an integer
// after its own arguments), so that a document that already started with it
// does not take it twice.
class ClientRenderDelegate : public RenderHandler
{
public:
    static constexpr char kScriptName[] = "glassling-page-objects";

    // engineSwitches: the engine's switches, for the toasts' scale factor.
    explicit ClientRenderDelegate(const QStringList &engineSwitches = {});
    ~ClientRenderDelegate() override;

    // The host of the phone's pages, as the base URL gives it; until it is
    // set, no page gets answers. The scripts of every browser follow it.
    void setPhoneHost(const QString &host);
    QString phoneHost() const { return m_phoneHost; }

    // What the delegate knows of a browser (None for one it does not know).
    PageObjects::ViewType viewType(int browserId) const;
    const QtWindowProperties *properties(int browserId) const;
    const RendererDataCache *dataCache(int browserId) const;
    int revision(int browserId) const;

    void onBrowserCreated(const BrowserPtr &browser) override;
    void onBrowserClosed(const BrowserPtr &browser) override;
    void onMessageToPage(const BrowserPtr &browser, BridgeMessage &message) override;
    void onMessageFromPage(const BrowserPtr &browser, const BridgeMessage &message) override;

private:
    struct BrowserState;
    BrowserState *state(const BrowserPtr &browser);
    void install(const BrowserPtr &browser, BrowserState &state);

    std::map<int, std::unique_ptr<BrowserState>> m_browsers;
    QString m_phoneHost;
    QString m_scale;
};

} // namespace client_renderer
