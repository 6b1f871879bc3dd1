#pragma once

// The application's ordinary window: 760 × 500, not resizable, always in the light house look,
// showing the home view drawn from one WindowModel. Closing it only hides it; it is made once and
// kept for the program's life.

#include "controller/window_model.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QQuickWindow;
class QQuickItem;
class QTimer;

namespace tamsel {

class AppDelegate;

class MainWindow : public QObject {
    Q_OBJECT
public:
    // The window's identifier (its object name), "main".
    static constexpr const char* identifier = "main";

    // Builds the model and the window (hidden, centred on the primary screen) with the home view
    // bound to the model and to `app`, which it holds weakly. GUI thread.
    explicit MainWindow(AppDelegate* app);
    ~MainWindow() override;

    WindowModel& model() { return m_model; }
    QQuickWindow* window() const { return m_window.get(); }
    // The home view inside the window.
    QQuickItem* view() const { return m_view; }
    // True while the one-second refresh runs.
    bool refreshing() const;

    // Marks the window visible, syncs the model, shows the window in front of other programs'
    // windows and (re)starts the refresh that syncs the model every second. May be called while
    // shown. GUI thread.
    void show();
    // Marks the window hidden and stops the refresh; the caller then hides the window. GUI thread.
    void rest();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keepOnScreen();
    WindowModel m_model;
    std::unique_ptr<QQuickWindow> m_window;
    QQuickItem* m_view = nullptr; // owned by the window's content item
    std::unique_ptr<QTimer> m_timer;
    QPointer<AppDelegate> m_app;
};

} // namespace tamsel
