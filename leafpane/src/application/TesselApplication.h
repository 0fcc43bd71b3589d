#pragma once

#include <QApplication>
#include <QString>

// The application object of a viewer program.
class TesselApplication : public QApplication
{
    Q_OBJECT
public:
    TesselApplication(int &argc, char **argv) : QApplication(argc, argv) {}

signals:
    // The personal token was renewed; cookie is its "Authi_P=..." text.
    void personalTokenRenewed(const QString &cookie);
};
