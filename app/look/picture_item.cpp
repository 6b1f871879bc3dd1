/*
 * Stretches the image over the item's whole rectangle without keeping its proportions; setting an
 * image schedules the repaint that shows it.
 */
#include "look/picture_item.h"

#include <QPainter>

namespace tamsel {

PictureItem::PictureItem(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setOpaquePainting(true);
}

void PictureItem::setImage(const QImage& image) {
    m_image = image;
    emit imageChanged();
    update();
}

void PictureItem::paint(QPainter* painter) {
    if (!m_image.isNull())
        painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}

} // namespace tamsel
