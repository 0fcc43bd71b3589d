#pragma once

#include <QDialog>

class Invoke;

namespace Ui {
class DemoDialog;
}

// The demo-mode switch of the viewer: one check box. Accepting stores the
// choice and tells the running viewer (app message 16).
class DemoDialog : public QDialog
{
    Q_OBJECT
public:
    explicit DemoDialog(Invoke *invoke, QWidget *parent = nullptr);
    ~DemoDialog() override;

    bool isDemoModeChecked() const;
    void setDemoModeChecked(bool checked);

public slots:
    // Connected by name to the button box's accepted signal.
    void on_buttonBox_accepted();

private:
    Ui::DemoDialog *ui;
    Invoke *m_invoke;
};
