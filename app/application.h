#pragma once

// The tray application: the `tamsel` executable run without a subcommand.

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tamsel {

class Application : public QObject {
    Q_OBJECT
public:
    // Registers the brand fonts and puts the status icon in the tray. Needs a QApplication; GUI
    // thread.
    Application();
    ~Application() override;

    // Runs the application until it quits; answers the exit status. Main thread, before any
    // application object exists.
    static int run(int argc, char** argv);

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};

} // namespace tamsel
