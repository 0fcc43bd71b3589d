#pragma once

// Answers the viewers' file dialogs in tests as a person would.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

// Answers the next file dialogs, one path each, as a person would: the path
// is typed and accepted, and a question whether to replace the file is
// answered yes; an empty path cancels the dialog. shownNames (when given)
// gets the name each dialog showed as it opened. Deletes itself once every
// path is used and no dialog is left.
class FileDialogAnswer : public QObject
{
public:
    explicit FileDialogAnswer(const QString &path) : FileDialogAnswer(QStringList{path}) {}
    explicit FileDialogAnswer(const QStringList &paths, QStringList *shownNames = nullptr)
        : m_paths(paths), m_shownNames(shownNames)
    {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &FileDialogAnswer::look);
        m_timer.start();
    }

private:
    void look()
    {
        QWidget *modal = QApplication::activeModalWidget();
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (dialog && dialog != m_answered && !m_paths.isEmpty()) {
            m_answered = dialog;
            const QString path = m_paths.takeFirst();
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            if (m_shownNames)
                *m_shownNames << (name ? name->text() : QString());
            if (path.isEmpty()) {
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
                return;
            }
            // Typed into the name field: a dialog that remembers another
            // folder puts its first choice back over a selectFile() while it
            // lists the folder.
            if (name)
                name->setText(path);
            else
                dialog->selectFile(path);
            // Queued: a question to replace the file runs its own loop.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QMetaObject::invokeMethod(box->button(QMessageBox::Yes), "click", Qt::QueuedConnection);
        } else if (!modal && m_paths.isEmpty()) {
            deleteLater();
        }
    }

    QStringList m_paths;
    QStringList *m_shownNames;
    QPointer<QFileDialog> m_answered;
    QTimer m_timer;
};
