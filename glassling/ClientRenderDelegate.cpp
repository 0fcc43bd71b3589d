/*
 * Keeps one record per browser, keyed by its identifier, and turns it into the script that the
 * browser's later documents start with. Messages going to the page update the record, raise its
 * revision and lead to a new install; a properties message from a privileged page updates it
 * without touching the revision. A change of phone host reinstalls for each browser still alive,
 * since the privileged origin is written into the script. Creation makes the record and closing
 * drops it; messages for a browser without one are ignored.
 */
#include "ClientRenderDelegate.h"

#include "BridgeMessages.h"
#include "BrowserEngine.h"
#include "PageScript.h"

#include <array>

namespace client_renderer {

using Bridge::Name;
using PageObjects::ViewType;

namespace {

// The view-type messages, in the order a browser's id is compared with them.
constexpr std::array<std::pair<Name, ViewType>, 6> kViews{{
    {Name::Dashboard, ViewType::Dashboard},
    {Name::Parley, ViewType::Parley},
    {Name::Messages, ViewType::Messages},
    {Name::Other, ViewType::Other},
    {Name::Notifications, ViewType::Notifications},
    {Name::Reminders, ViewType::Reminders},
}};

} // namespace

struct ClientRenderDelegate::BrowserState
{
    // Held weakly so that the record does not keep the browser alive; setPhoneHost() skips a
    // browser that is gone.
    std::weak_ptr<Browser> browser;
    std::array<int, kViews.size()> viewIds{}; // 0: not announced
    QtWindowProperties properties;
    RendererDataCache dataCache;
    int revision = 0;

    // The first slot holding the id wins, so an id announced under two types gets the one earlier
    // in kViews: 7 in both the Dashboard and Messages slots gives Dashboard.
    ViewType view(int browserId) const
    {
        for (size_t i = 0; i < kViews.size(); ++i) {
            if (viewIds[i] == browserId)
                return kViews[i].second;
        }
        return ViewType::None;
    }
};

ClientRenderDelegate::ClientRenderDelegate(const QStringList &engineSwitches)
    : m_scale(PageScript::scaleFactor(engineSwitches))
{
}

// Defaulted here, where BrowserState is complete: the map's unique_ptr needs the full type to
// delete it.
ClientRenderDelegate::~ClientRenderDelegate() = default;

void ClientRenderDelegate::setPhoneHost(const QString &host)
{
    if (host == m_phoneHost)
        return;
    m_phoneHost = host;
    for (auto &entry : m_browsers) {
        if (const BrowserPtr browser = entry.second->browser.lock())
            install(browser, *entry.second);
    }
}

ClientRenderDelegate::BrowserState *ClientRenderDelegate::state(const BrowserPtr &browser)
{
    const auto found = m_browsers.find(browser->identifier());
    return found == m_browsers.end() ? nullptr : found->second.get();
}

ViewType ClientRenderDelegate::viewType(int browserId) const
{
    const auto found = m_browsers.find(browserId);
    return found == m_browsers.end() ? ViewType::None : found->second->view(browserId);
}

// The pointer leads into the browser's record, so it must not be kept past onBrowserClosed().
const QtWindowProperties *ClientRenderDelegate::properties(int browserId) const
{
    const auto found = m_browsers.find(browserId);
    return found == m_browsers.end() ? nullptr : &found->second->properties;
}

const RendererDataCache *ClientRenderDelegate::dataCache(int browserId) const
{
    const auto found = m_browsers.find(browserId);
    return found == m_browsers.end() ? nullptr : &found->second->dataCache;
}

int ClientRenderDelegate::revision(int browserId) const
{
    const auto found = m_browsers.find(browserId);
    return found == m_browsers.end() ? 0 : found->second->revision;
}

void ClientRenderDelegate::onBrowserCreated(const BrowserPtr &browser)
{
    auto created = std::make_unique<BrowserState>();
    created->browser = browser;
    // This reference stays good after the move below, which hands over the pointer and leaves the
    // record where it is.
    BrowserState &state = *created;
    m_browsers[browser->identifier()] = std::move(created);
    install(browser, state);
}

void ClientRenderDelegate::onBrowserClosed(const BrowserPtr &browser)
{
    m_browsers.erase(browser->identifier());
}

void ClientRenderDelegate::onMessageToPage(const BrowserPtr &browser, BridgeMessage &message)
{
    BrowserState *state = this->state(browser);
    const Bridge::MessageSpec *shape = Bridge::find(message.name(), Bridge::Direction::ToPage);
    if (!state || !shape)
        return;
    int argumentCount = 0;
    switch (shape->name) {
    case Name::QtProperties:
        state->properties.fromJson(toQString(message.stringAt(0)).toUtf8());
        argumentCount = 1;
        break;
    case Name::RendererCacheSetting:
        state->dataCache.setCacheSetting(toQString(message.stringAt(0)),
                                         toQString(message.stringAt(1)));
        argumentCount = 2;
        break;
    case Name::RendererStorage:
        state->dataCache.setStorageValue(toQString(message.stringAt(0)),
                                         toQString(message.stringAt(1)));
        argumentCount = 2;
        break;
    default:
        for (size_t i = 0; i < kViews.size(); ++i) {
            if (kViews[i].first == shape->name) {
                state->viewIds[i] = message.intAt(0);
                argumentCount = 1;
            }
        }
        if (!argumentCount)
            return; // a page signal: no state of ours
    }
    // Raised before both the stamp and the install, so that message and script carry the same
    // number. The stamp goes right behind the message's own arguments: index 2 for a storage
    // message with key and value, index 1 for a view message with its id.
    ++state->revision;
    message.setInt(argumentCount, state->revision);
    install(browser, *state);
}

void ClientRenderDelegate::onMessageFromPage(const BrowserPtr &browser,
                                             const BridgeMessage &message)
{
    BrowserState *state = this->state(browser);
    if (!state || message.name() != Bridge::nameText(Name::QtProperties) ||
        !Bridge::isPrivilegedPage(message.sourceUrl(), m_phoneHost))
        return;
    // The page changed the properties it shares with the browser's later documents.
    if (state->properties.fromJson(toQString(message.stringAt(0)).toUtf8()))
        install(browser, *state);
}

void ClientRenderDelegate::install(const BrowserPtr &browser, BrowserState &state)
{
    // The pointers are borrowed for the source() call below. What gets installed is finished text,
    // so a later change to the record needs another install.
    PageScript::State script;
    script.view = state.view(browser->identifier());
    script.properties = &state.properties;
    script.cache = &state.dataCache;
    script.revision = state.revision;
    browser->setPageScript(
        QLatin1String(kScriptName),
        PageScript::source(script, Bridge::privilegedOrigin(m_phoneHost), m_scale), true);
}

} // namespace client_renderer
