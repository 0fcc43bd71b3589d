#pragma once

// Answers the viewers' file dialogs in tests as a person would.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// Answers the next file dialog with path, as a person would: the path is
// typed and accepted, and a question whether to replace the file is answered
// yes; an empty path cancels the dialog. Deletes itself once no dialog is left.
class FileDialogAnswer : public QObject
{
public:
    explicit FileDialogAnswer(const QString &path) : m_path(path)
    {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &FileDialogAnswer::look);
        m_timer.start();
    }

private:
    void look()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<QFileDialog *>(modal);
            dialog && !m_accepted && m_path.isEmpty()) {
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            m_accepted = true;
        } else if (dialog && !m_accepted) {
            // Typed into the name field: a dialog that remembers another
            // folder puts its first choice back over a selectFile() while it
            // lists the folder.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(m_path);
            else
                dialog->selectFile(m_path);
            // Queued: a question to replace the file runs its own loop.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            m_accepted = true;
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QMetaObject::invokeMethod(box->button(QMessageBox::Yes), "click", Qt::QueuedConnection);
        } else if (!modal && m_accepted) {
            deleteLater();
        }
    }

    QString m_path;
    QTimer m_timer;
    bool m_accepted = false;
};
