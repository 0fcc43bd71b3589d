// Asks for a user name and a password and whether to remember them:
//
//   credentialprompt --caption TEXT --message TEXT --answer-fd N [--user-fd M]
//
// The user name to fill in, when there is one, is read from descriptor M
// until its end (so that no other user sees it on the command line); the
// password then has the focus. On OK the answer goes to descriptor N: the user name, a zero byte,
// the password, a zero byte and '1' or '0' for "remember", and the exit status is 0. Cancelling (or
// closing the window) exits with 1 and writes nothing; a bad command line exits with 2.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Long enough for any proxy account, short enough for the reader's bound.
constexpr int kMaxField = 1024;

struct Options
{
    QString caption;
    QString message;
    int answerFd = -1;
    int userFd = -1;
};

bool parse(const QStringList &arguments, Options &options)
{
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (name == QLatin1String("--caption")) {
            options.caption = value;
        } else if (name == QLatin1String("--message")) {
            options.message = value;
        } else if (name == QLatin1String("--answer-fd") || name == QLatin1String("--user-fd")) {
            bool ok = false;
            const int fd = value.toInt(&ok);
            if (!ok)
                return false;
            (name == QLatin1String("--answer-fd") ? options.answerFd : options.userFd) = fd;
        } else {
            return false;
        }
    }
    return arguments.size() % 2 == 1 && options.answerFd > 2 &&
           ::fcntl(options.answerFd, F_GETFD) >= 0 &&
           (options.userFd == -1 || (options.userFd > 2 && options.userFd != options.answerFd &&
                                     ::fcntl(options.userFd, F_GETFD) >= 0));
}

// The user name to fill in: what the descriptor holds up to its end, at most
// kMaxField characters of it.
QString readUser(int fd)
{
    QByteArray bytes;
    char chunk[512];
    while (bytes.size() <= 4 * kMaxField) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<int>(n));
    }
    ::close(fd);
    return QString::fromUtf8(bytes).left(kMaxField);
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void wipe(QByteArray &bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Options options;
    if (!parse(app.arguments(), options)) {
        std::fputs("usage: credentialprompt --caption TEXT --message TEXT --answer-fd N\n", stderr);
        return 2;
    }
    ::fcntl(options.answerFd, F_SETFD, FD_CLOEXEC);
    const QString prefilled = options.userFd >= 0 ? readUser(options.userFd) : QString();

    QDialog dialog;
    dialog.setWindowTitle(options.caption);
    auto *message = new QLabel(options.message);
    message->setWordWrap(true);
    auto *user = new QLineEdit;
    user->setObjectName(QStringLiteral("user"));
    user->setMaxLength(kMaxField);
    auto *password = new QLineEdit;
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    password->setMaxLength(kMaxField);
    auto *remember = new QCheckBox(QStringLiteral("Remember my credentials"));
    remember->setObjectName(QStringLiteral("remember"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("User name:"), user);
    form->addRow(QStringLiteral("Password:"), password);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(message);
    layout->addLayout(form);
    layout->addWidget(remember);
    layout->addWidget(buttons);
    user->setText(prefilled);
    if (prefilled.isEmpty())
        user->setFocus();
    else
        password->setFocus();

    if (dialog.exec() != QDialog::Accepted)
        return 1;

    QByteArray secret = password->text().toUtf8();
    QByteArray answer = user->text().toUtf8();
    // One buffer for the whole answer: no copies of the password left behind.
    answer.reserve(answer.size() + secret.size() + 3);
    answer.append('\0');
    answer.append(secret);
    wipe(secret);
    answer.append('\0');
    answer.append(remember->isChecked() ? '1' : '0');
    password->clear();
    const bool written =
        writeAll(options.answerFd, answer.constData(), static_cast<std::size_t>(answer.size()));
    wipe(answer);
    ::close(options.answerFd);
    return written ? 0 : 1;
}
