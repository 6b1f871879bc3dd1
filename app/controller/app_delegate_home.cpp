// The controller's commands that only the main window's home view gives: its pop-up lists.

#include "controller/app_delegate.h"

#include <QCursor>
#include <QMenu>

namespace tamsel {

void AppDelegate::popUpList(const QString& name) {
    QMenu* list = name == u"windowList"       ? windowList()
                  : name == u"circleSizeList" ? circleSizeList()
                  : name == u"shapeList"      ? shapeList()
                  : name == u"backgroundList" ? backgroundList()
                  : name == u"deviceList"     ? deviceList()
                                              : nullptr;
    if (!list)
        return;
    list->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(list, &QMenu::aboutToHide, list, &QObject::deleteLater);
    list->popup(QCursor::pos());
}

} // namespace tamsel
