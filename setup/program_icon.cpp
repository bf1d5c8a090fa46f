/*
 * Paints the icon at three pixel sizes, with no image file; QPixmap needs the application object
 * to exist first.
 */
#include "setup/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap DrawShield(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The shape uses a 32-unit grid: at size 48 the factor is 1.5, so x = 28 lands at 42.
  painter.scale(size / 32.0, size / 32.0);
  QPainterPath shield;
  shield.moveTo(16, 2);
  shield.lineTo(28, 6);
  shield.cubicTo(28, 18, 24, 25, 16, 30);
  shield.cubicTo(8, 25, 4, 18, 4, 6);
  shield.closeSubpath();
  painter.setPen(QPen(QColor(20, 50, 110), 1.5));
  painter.setBrush(QColor(40, 100, 190));
  painter.drawPath(shield);
  painter.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(QPolygonF({QPointF(10, 16), QPointF(14.5, 21), QPointF(22, 11)}));
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(DrawShield(size));
  return icon;
}
