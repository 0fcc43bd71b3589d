#include "VexidLoginSession.h"

#include "log4qt/Logger.h"

#include <cstring>

namespace {

Log4Qt::Logger *sessionLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("VexidService"));
}

} // namespace

VexidLoginSession::VexidLoginSession(QObject *parent)
    : QObject(parent), m_session(new internal_zel_vexid_login_session()),
      m_principal(new zel_vexid_principal())
{
}

VexidLoginSession::~VexidLoginSession() = default;

bool VexidLoginSession::initialize()
{
    int state;
    QByteArray hash;
    int32_t handle;
    {
        QMutexLocker lock(&m_lock);
        state = m_state;
        hash = zelFieldText(m_principal->ecoidhash);
        handle = m_session->handle;
    }
    if (state == StateEnabled) {
        const int result = zel_vexid_logout_principal(hash.constData());
        if (result != 0)
            sessionLogger()->debug(
                QStringLiteral("zel_vexid_logout_principal failed.  Error: %1").arg(result));
    } else if (state == StateSessionPending) {
        const int result = zel_vexid_cancel_login_session(handle);
        if (result != 0)
            sessionLogger()->debug(
                QStringLiteral("zel_vexid_cancel_login_session failed.  Error: %1").arg(result));
    }
    {
        QMutexLocker lock(&m_lock);
        std::memset(m_session.get(), 0, sizeof *m_session);
        std::memset(m_principal.get(), 0, sizeof *m_principal);
        m_state = StateNone;
    }
    return internalInitialize();
}

bool VexidLoginSession::internalInitialize()
{
    {
        QMutexLocker lock(&m_lock);
        m_session->reply_kind = 1;
    }
    sessionLogger()->debug("[vexidloginsession] initializing OAuth session");
    internal_zel_vexid_login_session filled{};
    filled.reply_kind = 1;
    const int result = zel_vexid_start_oauth_login_session(kClientId, kLanguage, &filled);
    if (result != 0) {
        sessionLogger()->debug(
            QStringLiteral("zel_vexid_start_oauth_login_session: %1").arg(result));
    } else {
        QMutexLocker lock(&m_lock);
        const auto copy = [](char(&to)[2056], const char(&from)[2056]) {
            std::memcpy(to, from, sizeof to);
            to[sizeof to - 1] = '\0';
        };
        copy(m_session->return_url, filled.return_url);
        copy(m_session->login_url, filled.login_url);
        copy(m_session->login_header, filled.login_header);
        copy(m_session->login_post_data, filled.login_post_data);
        copy(m_session->appid_token, filled.appid_token);
        m_session->handle = filled.handle;
        m_state = StateSessionPending;
    }
    sessionLogger()->debug("[vexidloginsession] initialized = %s", result == 0 ? "true" : "false");
    return result == 0;
}

bool VexidLoginSession::enable(bool ok, const QByteArray &data)
{
    if (state() != StateSessionPending)
        return false;
    return internalEnableVexid(ok, data);
}

bool VexidLoginSession::internalEnableVexid(bool ok, const QByteArray &data)
{
    int32_t handle;
    {
        QMutexLocker lock(&m_lock);
        m_lastError = 0;
        handle = m_session->handle;
    }
    bool result = false;
    if (ok) {
        sessionLogger()->debug("[vexidloginsession] verifying login session");
        uint32_t error = 0;
        zel_vexid_principal principal{};
        // QByteArray's data is always zero-terminated.
        const int verified =
            zel_vexid_verify_login_session_ex(handle, data.constData(), &error, &principal);
        if (verified != 0) {
            sessionLogger()->debug(
                QStringLiteral("zel_vexid_verify_login_session failed.  Error: %1").arg(verified));
            QMutexLocker lock(&m_lock);
            m_lastError = int(error);
        } else {
            sessionLogger()->debug("[vexidloginsession] enabling Vexid");
            const QByteArray hash = zelFieldText(principal.ecoidhash);
            const int enabled = zel_p2p_enable_vexid_principal(hash.constData(), 1);
            if (enabled != 0) {
                sessionLogger()->debug(
                    QStringLiteral(
                        "zel_p2p_enable_vexid_principal failed.  Logging out user. Error: %1")
                        .arg(enabled));
                {
                    QMutexLocker lock(&m_lock);
                    m_lastError = 1;
                }
                const int loggedOut = zel_vexid_logout_principal(hash.constData());
                if (loggedOut != 0)
                    sessionLogger()->debug(
                        QStringLiteral("zel_vexid_logout_principal failed.  Error: %1")
                            .arg(loggedOut));
            } else {
                QMutexLocker lock(&m_lock);
                *m_principal = principal;
                result = true;
            }
        }
    } else {
        sessionLogger()->debug("[vexidloginsession] login failed, cancelling login session");
        const int cancelled = zel_vexid_cancel_login_session(handle);
        if (cancelled != 0)
            sessionLogger()->debug(
                QStringLiteral("zel_vexid_cancel_login_session failed.  Error: %1").arg(cancelled));
    }
    QMutexLocker lock(&m_lock);
    m_state = result ? StateEnabled : StateNone;
    return result;
}

QSharedPointer<internal_zel_vexid_login_session> VexidLoginSession::sessionCopy() const
{
    QMutexLocker lock(&m_lock);
    return QSharedPointer<internal_zel_vexid_login_session>::create(*m_session);
}

QSharedPointer<zel_vexid_principal> VexidLoginSession::principalCopy() const
{
    QMutexLocker lock(&m_lock);
    return QSharedPointer<zel_vexid_principal>::create(*m_principal);
}

int VexidLoginSession::lastError() const
{
    QMutexLocker lock(&m_lock);
    return m_lastError;
}

int VexidLoginSession::state() const
{
    QMutexLocker lock(&m_lock);
    return m_state;
}
