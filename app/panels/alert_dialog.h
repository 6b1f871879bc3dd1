#pragma once

// The application's alerts and questions, in the house look: a modal dialog of our own with the
// title, the sentence and the buttons (DudoButtons), as wide as the sentence needs up to a limit,
// of a fixed size (the window manager offers no resizing or maximising). One of a kind at a time:
// a second one with the same title raises the first instead of stacking on it.

#include <QQuickWindow>
#include <QStringList>

#include <optional>

namespace tamsel {

class AlertDialog : public QQuickWindow {
    Q_OBJECT
public:
    // Shows `heading` with `message` and `buttons` (the first is the default, taken by Return; the
    // last is taken by Escape) over every window of the application and waits for an answer in a
    // nested event loop. The index of the chosen button; -1 when the dialog was closed otherwise
    // (the window manager's close). When a dialog with the same heading is shown already, that one
    // is raised and activated and the answer is none at once. GUI thread.
    static std::optional<int> ask(const QString& heading, const QString& message, const QStringList& buttons);

    // The dialogs shown now, oldest first (for tests and screenshots).
    static QList<AlertDialog*> shown();
    // True while a dialog with `heading` is shown.
    static bool isShown(const QString& heading);
    ~AlertDialog() override;

    QString heading() const { return m_heading; }
    QString message() const { return m_message; }
    QStringList buttons() const { return m_buttons; }

signals:
    void answered(int index);

protected:
    bool event(QEvent* event) override;

private:
    AlertDialog(const QString& heading, const QString& message, const QStringList& buttons);
    void fit(QQuickItem* view);

    QString m_heading;
    QString m_message;
    QStringList m_buttons;
};

} // namespace tamsel
