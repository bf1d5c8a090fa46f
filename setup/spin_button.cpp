/*
 * Stacks two small arrow buttons and turns every click on them into one signal carrying +1 or -1;
 * the widget holds no number of its own.
 */
#include "setup/spin_button.h"

#include <QToolButton>
#include <QVBoxLayout>

CSpinButton::CSpinButton(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(MakeArrow(Qt::UpArrow, "up", +1));
  layout->addWidget(MakeArrow(Qt::DownArrow, "down", -1));
}

QToolButton* CSpinButton::MakeArrow(Qt::ArrowType arrow, const char* name, int direction) {
  auto* button = new QToolButton(this);
  button->setObjectName(name);
  button->setArrowType(arrow);
  button->setFocusPolicy(Qt::NoFocus);
  // Holding an arrow down repeats clicked, so Stepped is emitted again and again until the button
  // is released.
  button->setAutoRepeat(true);
  button->setFixedSize(18, 12);
  connect(button, &QToolButton::clicked, this, [this, direction] { emit Stepped(direction); });
  return button;
}
