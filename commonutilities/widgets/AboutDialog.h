/*
 * Declares a dialog that gets its version text at construction; the widget pointers refer to
 * children that Qt deletes with it.
 */
#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;

// Tessel's About box: the product name and version.
class AboutDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDialog(const QString &version, QWidget *parent = nullptr);
    ~AboutDialog() override;

private:
    QLabel *m_label = nullptr;
    QLabel *m_versionLabel = nullptr;
    QLabel *m_textLabel = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
};
