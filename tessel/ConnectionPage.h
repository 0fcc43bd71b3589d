#pragma once

#include <QUrl>

// The connection page in Tessel's resources.
namespace ConnectionPage {

// "qrc:/www/index.html"; makes sure the page's resources are registered.
QUrl url();

} // namespace ConnectionPage
