#pragma once

#include "PageObjectTables.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QtWindowProperties;
class RendererDataCache;

// The page objects of one browser as a page script: the script body
// (pageobjects.js) with its configuration written in front of it, made from
// the name tables, the rule that says which pages may drive Glasspane, and
// the browser's state at the time (its view type, window properties, cached
// settings and storage values), so that every read is answered at once.
//
// Every frame of every later document runs it: each builds its own objects
// and keeps its own callbacks and copy of the state, which the messages from
// Glasspane keep current; the revision tells a document which of those
// messages its copy holds already.
namespace PageScript {

struct State
{
    PageObjects::ViewType view = PageObjects::ViewType::None;
    const QtWindowProperties *properties = nullptr;
    const RendererDataCache *cache = nullptr;
    int revision = 0;
};

// privilegedOrigin: Bridge::privilegedOrigin of the phone's host ("" trusts
// no page). scaleFactor: the text toasts send with their height.
QJsonObject configuration(const State &state, const QString &privilegedOrigin,
                          const QString &scaleFactor);
QString source(const State &state, const QString &privilegedOrigin, const QString &scaleFactor);

// The scale the engine's switches ask for ("device-scale-factor", or the
// engine's own "force-device-scale-factor"), as given; "1.0" without one.
QString scaleFactor(const QStringList &engineSwitches);

} // namespace PageScript
