/*
 * Builds a small dialog of fixed positions by hand, with no layout, so the texts must fit the
 * rectangles given here. The caller's version string is put into the shared product version
 * format. Each widget has the dialog as its parent and is deleted with it.
 */
#include "AboutDialog.h"

#include "AllStrings.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>

AboutDialog::AboutDialog(const QString &version, QWidget *parent) : QDialog(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AboutDialog"));
    resize(570, 191);
    setWindowTitle(QStringLiteral("About Tessel"));

    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setGeometry(QRect(20, 20, 531, 21));
    QFont font;
    font.setPointSize(14);
    font.setBold(true);
    font.setWeight(75);
    m_label->setFont(font);
    m_label->setText(QStringLiteral("Vantor Tessel"));

    m_versionLabel = new QLabel(this);
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->setGeometry(QRect(20, 50, 531, 16));
    m_versionLabel->setText(AllStrings::ProductVersionFormat().arg(version));

    m_textLabel = new QLabel(this);
    m_textLabel->setObjectName(QStringLiteral("textLabel"));
    m_textLabel->setGeometry(QRect(20, 80, 531, 51));
    m_textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_textLabel->setWordWrap(true);

    m_buttonBox = new QDialogButtonBox(this);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    m_buttonBox->setGeometry(QRect(20, 150, 531, 32));
    m_buttonBox->setOrientation(Qt::Horizontal);
    // Close has the reject role, so a click arrives as rejected and ends the dialog through
    // reject().
    m_buttonBox->setStandardButtons(QDialogButtonBox::Close);
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Matches slots by child object name, so it has to come after the setObjectName calls above.
    QMetaObject::connectSlotsByName(this);
}

AboutDialog::~AboutDialog() = default;
