// The program's messages: a message box with only an OK button.
#pragma once

class QString;
class QWidget;

void ShowMessage(QWidget* parent, const QString& text);
