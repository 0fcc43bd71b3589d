#pragma once

#include <QNetworkCookieJar>

// The names of the two session-token cookies.
namespace AuthCookies {
constexpr char kPersonal[] = "Authi_P";
constexpr char kEnterprise[] = "Authi_E";
} // namespace AuthCookies

// The viewer's cookie jar: lets the token timers delete cookies.
class AuthCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    using QNetworkCookieJar::deleteCookie;
    using QNetworkCookieJar::QNetworkCookieJar;

    // True when the text may stand as a cookie's value as it is: printable
    // ASCII without blanks, quotes, commas, semicolons or backslashes. Anything
    // else would change what a Set-Cookie text made of it says.
    static bool isCookieValue(const QString &value);
};
