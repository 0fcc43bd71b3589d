#include "DemoDialog.h"
#include "ui_DemoDialog.h"

#include "CommonSettings.h"
#include "Invoke.h"
#include "LeafpaneIds.h"

#include <QJsonObject>

DemoDialog::DemoDialog(Invoke *invoke, QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint), ui(new Ui::DemoDialog), m_invoke(invoke)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Demo mode"));
    if (CommonSettings::demoMode())
        ui->checkBox->setChecked(true);
}

DemoDialog::~DemoDialog()
{
    delete ui;
}

bool DemoDialog::isDemoModeChecked() const
{
    return ui->checkBox->checkState() != Qt::Unchecked;
}

void DemoDialog::setDemoModeChecked(bool checked)
{
    ui->checkBox->setChecked(checked);
}

void DemoDialog::on_buttonBox_accepted()
{
    const bool demoMode = isDemoModeChecked();
    CommonSettings::setDemoMode(demoMode);
    if (m_invoke)
        m_invoke->sendViewerMessage(Leafpane::MsgDemoMode,
                                    QJsonObject{{QStringLiteral("demoMode"), demoMode}});
}
