// A pair of arrow buttons beside a number field: the up-down control of the dialog.
#pragma once

#include <QWidget>

class QToolButton;

class CSpinButton : public QWidget {
  Q_OBJECT
 public:
  explicit CSpinButton(QWidget* parent = nullptr);

 signals:
  // +1 for the up arrow, -1 for the down arrow.
  void Stepped(int direction);

 private:
  QToolButton* MakeArrow(Qt::ArrowType arrow, const char* name, int direction);
};
