/*
 * Builds the text of a browser's page script: a fixed body from the compiled-in resources, called
 * with a JSON object made anew each time. configuration() gathers that object from the member
 * tables, the message names, the menu limits and the browser's state; source() turns it into
 * script text and joins it to the body. scaleFactor() picks the scale text out of the engine's
 * switches, for callers to pass back in.
 */
#include "PageScript.h"

#include "BridgeMessages.h"
#include "QtWindowProperties.h"
#include "RendererDataCache.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

// Stands outside the namespaces because Q_INIT_RESOURCE does not work inside one.
static void initResources()
{
    Q_INIT_RESOURCE(pageobjects);
}

namespace PageScript {

namespace {

using Bridge::Name;

// QHash has no fixed order, so scripts made from equal tables may list the pairs differently.
QJsonArray pairs(const QHash<QString, QString> &table)
{
    QJsonArray list;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        list.append(QJsonArray{it.key(), it.value()});
    return list;
}

QJsonObject messageNames()
{
    QJsonArray views;
    for (Name view : {Name::Dashboard, Name::Parley, Name::Messages, Name::Other,
                      Name::Notifications, Name::Reminders})
        views.append(Bridge::nameText(view));
    return {
        {"viewTypes", views},
        {"properties", Bridge::nameText(Name::QtProperties)},
        {"cacheSetting", Bridge::nameText(Name::RendererCacheSetting)},
        {"storage", Bridge::nameText(Name::RendererStorage)},
        {"ctxMenuClicked", Bridge::nameText(Name::CtxMenuClicked)},
        {"contextMenuClosed", Bridge::nameText(Name::ContextMenuClosed)},
        {"saveDialogResult", Bridge::nameText(Name::ShowSaveDialogAsyncResult)},
        {"saveFolderDialogResult", Bridge::nameText(Name::ShowSaveFolderDialogAsyncResult)},
        {"showContextMenu", Bridge::nameText(Name::ShowContextMenu)},
        {"showSaveDialog", Bridge::nameText(Name::ShowSaveDialogAsync)},
        {"showSaveFolderDialog", Bridge::nameText(Name::ShowSaveFolderDialogAsync)},
        {"requestHeight", Bridge::nameText(Name::RequestHeight)},
    };
}

QString bodySource()
{
    // Runs once, and its result is kept even when the open fails: the body then stays empty for
    // the life of the process, and the script is just the configuration in brackets.
    static const QString body = [] {
        initResources();
        QFile file(QStringLiteral(":/glassling/pageobjects.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical("[%s] the page objects' script is missing", "PageScript::source");
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return body;
}

} // namespace

QJsonObject configuration(const State &state, const QString &privilegedOrigin,
                          const QString &scaleFactor)
{
    QJsonArray objects;
    for (const PageObjects::ObjectSpec &object : PageObjects::objectsFor(state.view)) {
        QJsonArray members;
        for (const PageObjects::Member &member : object.members)
            members.append(QJsonArray{member.name, PageObjects::memberKindText(member.kind)});
        objects.append(QJsonObject{{"name", object.name}, {"members", members}});
    }
    QJsonArray properties;
    for (const PageObjects::WindowProperty &property : PageObjects::windowProperties())
        properties.append(QJsonObject{{"name", property.pageName},
                                      {"object", property.object},
                                      {"field", property.field},
                                      {"type", QString(QLatin1Char(property.type))},
                                      {"accessor", property.accessor},
                                      {"writable", property.writable}});

    // Null state pointers are allowed: missing properties become a default-constructed set, a
    // missing cache two empty arrays.
    QJsonObject windowProperties;
    if (state.properties)
        windowProperties = state.properties->toJsonObject();
    else
        windowProperties = QtWindowProperties().toJsonObject();
    // The revision travels with the values it belongs to, so a document can tell from a message's
    // stamp whether its copy has that change.
    const QJsonObject initial{
        {"revision", state.revision},
        {"windowProperties", windowProperties},
        {"settings", state.cache ? pairs(state.cache->cacheSettings()) : QJsonArray()},
        {"storage", state.cache ? pairs(state.cache->storage()) : QJsonArray()},
    };
    return {
        {"origin", privilegedOrigin},
        {"view", PageObjects::viewTypeText(state.view)},
        {"objects", objects},
        {"properties", properties},
        {"state", initial},
        {"scale", scaleFactor},
        {"menu", QJsonObject{{"items", Bridge::kMaxContextMenuItems},
                             {"itemLength", Bridge::kMaxContextMenuItemLength}}},
        {"messages", messageNames()},
    };
}

// The configuration follows the body as its call argument, so the body must end in something
// callable. A semicolon at its end would cut the two apart.
QString source(const State &state, const QString &privilegedOrigin, const QString &scaleFactor)
{
    QString config =
        QString::fromUtf8(QJsonDocument(configuration(state, privilegedOrigin, scaleFactor))
                              .toJson(QJsonDocument::Compact));
    // JSON text is a script expression, but for these two line terminators in older engines.
    config.replace(QChar(0x2028), QLatin1String("\\u2028"));
    // Replacing over the whole text works because JSON's own syntax is ASCII: these characters can
    // stand only inside strings, where the escape reads back as the same character.
    config.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return bodySource() + QLatin1Char('(') + config + QLatin1String(");\n");
}

// The last fitting switch wins, whichever of the two names it has: 1.25 followed by a forced 2
// gives "2". An empty value or one over 32 characters is passed over and leaves the earlier
// result.
QString scaleFactor(const QStringList &engineSwitches)
{
    constexpr int kMaxLength = 32;
    QString scale = QStringLiteral("1.0");
    for (const QString &argument : engineSwitches) {
        for (const char *name : {"--device-scale-factor=", "--force-device-scale-factor="}) {
            const QLatin1String prefix(name);
            if (argument.startsWith(prefix) && argument.size() > prefix.size() &&
                argument.size() - prefix.size() <= kMaxLength)
                scale = argument.mid(prefix.size());
        }
    }
    return scale;
}

} // namespace PageScript
