/*
 * Reads the resource-id range the X server gave the GUI's connection; off X11 the OwnClient goes
 * back as default-constructed.
 */
#include "controller/own_client.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace tamsel {

OwnClient ownClient() {
    OwnClient own;
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        const xcb_setup_t* setup = xcb_get_setup(x11->connection());
        own.resourceBase = setup->resource_id_base;
        own.resourceMask = setup->resource_id_mask;
    }
    return own;
}

} // namespace tamsel
