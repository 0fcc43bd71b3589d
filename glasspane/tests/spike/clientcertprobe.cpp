// Loads one URL in Qt WebEngine and tells whether the engine offered a client
// certificate and whether the page loaded. Run by clientcert-spike.sh.
//
//   clientcertprobe --url URL [--cert PEM --key PEM]
//
// With --cert and --key the pair goes into the profile's in-memory client
// certificate store first; without them only the NSS database of $HOME is
// there. The server's certificate is accepted whatever it is.
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineClientCertificateStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>

namespace {

class ProbePage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool certificateError(const QWebEngineCertificateError &) override { return true; }
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"url", "The URL to load.", "url"},
                       {"cert", "Client certificate (PEM) for the in-memory store.", "file"},
                       {"key", "Its private key (PEM, EC or RSA).", "file"}});
    parser.process(app);

    QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
    if (parser.isSet("cert")) {
        const QByteArray key = readFile(parser.value("key"));
        const QSsl::KeyAlgorithm algorithm = key.contains("EC PRIVATE KEY") ? QSsl::Ec : QSsl::Rsa;
        profile->clientCertificateStore()->add(QSslCertificate(readFile(parser.value("cert"))),
                                               QSslKey(key, algorithm));
    }
    ProbePage page(profile);
    int offered = 0;
    QObject::connect(&page, &QWebEnginePage::selectClientCertificate,
                     [&](QWebEngineClientCertificateSelection selection) {
                         offered = selection.certificates().size();
                         if (offered)
                             selection.select(selection.certificates().first());
                     });
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) {
        std::printf("offered %d, load %s\n", offered, ok ? "ok" : "failed");
        app.exit(ok ? 0 : 1);
    });
    QTimer::singleShot(60000, [&] {
        std::printf("offered %d, no answer in 60 s\n", offered);
        app.exit(2);
    });
    page.load(QUrl(parser.value("url")));
    return app.exec();
}
