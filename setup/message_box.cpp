/*
 * Shows a warning and returns only after the user dismisses it.
 */
#include "setup/message_box.h"

#include <QMessageBox>

void ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("TorvaneSetup"), text, QMessageBox::Ok,
                  parent);
  box.exec();
}
