/*
 * Sorts the numeric connection errors into categories and components and turns them into one log
 * line. classification() asks category() first and component() only for failures, then has both
 * numbers named. forPhoneVersion() works the other way and picks a code from the phone's version.
 * All of it is static and keeps no state besides one constant version.
 */
#include "AuthError.h"

#include "Version.h"
#include "log4qt/Logger.h"

int AuthError::category(int code)
{
    // The table ends at 41, so LanPairingIssue (42) is reported as Unknown.
    if (code > 41)
        return CategoryUnknown;
    switch (code) {
    case 0:
        return CategoryNone;
    case 3:
    case 37:
        return CategoryKnownIssue;
    case 4:
    case 10:
    case 11:
    case 18:
    case 21:
    case 23:
    case 24:
    case 26:
    case 27:
    case 28:
    case 29:
    case 39:
    case 40:
    case 41:
        return CategoryExpected;
    case 7:
        return CategoryDeprecated;
    // Needs its own case, because the default would make it a Failure.
    case 20:
        return CategoryUnknown;
    default:
        return CategoryFailure;
    }
}

int AuthError::component(int code)
{
    switch (code) {
    case 1:
    case 6:
        return 1;
    case 2:
    case 5:
    case 9:
        return 2;
    case 22:
    case 25:
    case 38:
        return 3;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 19:
        return 4;
    default:
        // The range 30 to 36 is what isWanError() tests for through the result 5; codes not listed
        // get 6.
        return code >= 30 && code <= 36 ? 5 : 6;
    }
}

QString AuthError::categoryName(int category)
{
    switch (category) {
    case CategoryNone:
        return QStringLiteral("None");
    case CategoryKnownIssue:
        return QStringLiteral("Known issue");
    case CategoryExpected:
        return QStringLiteral("Expected");
    case CategoryDeprecated:
        return QStringLiteral("Depricated");
    case CategoryFailure:
        return QStringLiteral("Failure");
    case CategoryUnknown:
        return QStringLiteral("Unknown");
    default:
        return QString();
    }
}

QString AuthError::componentName(int component)
{
    switch (component) {
    case 0:
    case 1:
    case 2:
        return QStringLiteral("Connecting Device Back End");
    case 3:
        return QStringLiteral("Connectin Device Back End (tesselginx/Proxi)");
    case 4:
    case 5:
        return QStringLiteral("Devedaz P2P");
    case 6:
        return QStringLiteral("Unassigned");
    default:
        return QString();
    }
}

int AuthError::forPhoneVersion(const Version &version)
{
    static const Version reference(QStringLiteral("10.3.1.0"));
    if (version.major() == 0 || version.majorIs127() || !(version < reference))
        return WebServerNoAnswer;
    return WebServerNoAnswerOldOs;
}

QString AuthError::classification(int code)
{
    const int cat = category(code);
    // Code 13 is a Failure of component 4; code 10 is Expected, so its component stays 0.
    const int comp = cat == CategoryFailure ? component(code) : 0;
    return QStringLiteral("Error: %1, Category: %2, Component: %3")
        .arg(code)
        .arg(categoryName(cat), componentName(comp));
}

void AuthError::logClassification(int code)
{
    Log4Qt::Logger::logger(QStringLiteral("vovad_uzividaza!"))->info(classification(code));
}

// Queued signals can carry these types between threads only once they are registered.
void registerAuthErrorMetaTypes()
{
    qRegisterMetaType<AuthError>("AuthError");
    qRegisterMetaType<AuthWarning>("AuthWarning");
}
