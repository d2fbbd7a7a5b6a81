#include "NRAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QTextEdit>
#include <QWidget>

namespace {

bool actAsIfListening = false;

// Tab types a tab in a text pane; Ctrl+Tab and Ctrl+Shift+Tab move the focus on instead, as
// in other programs' text panes, so the keyboard is never caught in one.
class TabLeaves : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
        auto *pane = qobject_cast<QWidget *>(watched);
        if (!tab || !(key->modifiers() & Qt::ControlModifier) || !pane || !pane->parentWidget())
            return false;
        // A plain Tab to the pane's parent moves the window's focus along its chain.
        const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
        QKeyEvent plain(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab,
                        back ? Qt::ShiftModifier : Qt::NoModifier);
        QApplication::sendEvent(pane->parentWidget(), &plain);
        return true;
    }
};

void letTabLeave(QWidget *pane)
{
    if (pane)
        pane->installEventFilter(new TabLeaves(pane));
}

// Each control's name and description. Buttons keep their visible words at the start of
// their names, so a user who says or types what they see finds them.
struct Naming {
    QWidget *widget;
    const char *name;        // null: the widget's own text names it
    const char *description; // null: none
};

void apply(std::initializer_list<Naming> table)
{
    for (const Naming &n : table) {
        if (!n.widget)
            continue;
        if (n.name)
            n.widget->setAccessibleName(QString::fromUtf8(n.name));
        if (n.description)
            n.widget->setAccessibleDescription(QString::fromUtf8(n.description));
    }
}

QString quoted(const QString &words)
{
    return QStringLiteral("\u201c") + words.simplified() + QStringLiteral("\u201d");
}

} // namespace

void NRNameWindowControls(const NRWindowControls &c)
{
    apply({
        {c.drafts, "Drafts", "Your drafts, newest first"},
        {c.newDraft, "New Draft", "Starts another draft"},
        {c.source, "Draft", "The draft you are writing"},
        {c.checked, "Checked text", nullptr}, // its description tells the changes
        {c.clear, "Clear draft", "Empties the draft"},
        {c.copy, "Copy checked text", "Copies the corrected text"},
        {c.accept, "Accept checked text", "Takes every correction into the draft"},
        {c.status, nullptr, "Status"},
        {c.sync, nullptr, "Where the drafts are kept"},
        {c.model, nullptr, "Model and thinking level; opens the preferences"},
    });
    // The model button is drawn as a link and takes no focus from a click, but the keyboard
    // must still reach it.
    if (c.model)
        c.model->setFocusPolicy(Qt::TabFocus);
    letTabLeave(c.source);
}

void NRNamePrefsControls(const NRPrefsControls &c)
{
    apply({
        {c.ollama, "Ollama address", "The model server's address"},
        {c.key, "API key", "The key the model server asks for, if any"},
        {c.model, "Model", "The model that checks the text"},
        {c.list, "List models", "Asks the server which models it has"},
        {c.effort, "Thinking", "How hard the model thinks"},
        {c.checkModel, "Check the model server", "Tries the address, key and model"},
        {c.modelResult, nullptr, "What the model server's check found"},
        {c.ixo, "ixo address", "The desk daemon's address; empty keeps the drafts here"},
        {c.token, "API token", "The desk daemon's token"},
        {c.checkDesk, "Check the desk", "Tries the desk's address and token"},
        {c.deskResult, nullptr, "What the desk's check found"},
        {c.prompt, "Custom prompt", "Your own instructions, sent with every check"},
        {c.marks, "Mark changes in the checked text", nullptr},
    });
    letTabLeave(c.prompt);
}

namespace {
// Lives as long as its owner (a child of it): told by Qt when accessibility comes on.
class ListenWatch : public QObject, public QAccessible::ActivationObserver {
public:
    ListenWatch(QObject *owner, std::function<void()> onListening) : QObject(owner), then(std::move(onListening))
    {
        QAccessible::installActivationObserver(this);
    }
    ~ListenWatch() override { QAccessible::removeActivationObserver(this); }
    void accessibilityActiveChanged(bool active) override
    {
        if (active)
            then();
    }

private:
    std::function<void()> then;
};
} // namespace

void NRWhenScreenReaderListens(QObject *owner, std::function<void()> then)
{
    if (owner && then)
        new ListenWatch(owner, std::move(then));
}

bool NRScreenReaderListens()
{
    return actAsIfListening || QAccessible::isActive();
}

void NRActAsIfScreenReaderListens(bool listens)
{
    actAsIfListening = listens;
}

QString NRSpeakChange(const NRSpokenChange &change)
{
    const bool removes = !change.removed.trimmed().isEmpty();
    const bool adds = !change.added.trimmed().isEmpty();
    if (removes && adds)
        return QStringLiteral("replaced %1 with %2").arg(quoted(change.removed), quoted(change.added));
    if (removes)
        return QStringLiteral("removed %1").arg(quoted(change.removed));
    if (adds)
        return QStringLiteral("added %1").arg(quoted(change.added));
    return QString();
}

QString NRDescribeCheckedText(const QList<NRSpokenChange> &changes, int pending, bool checking)
{
    QStringList said;
    for (const NRSpokenChange &c : changes) {
        const QString s = NRSpeakChange(c);
        if (!s.isEmpty())
            said << s;
    }
    QStringList parts;
    if (said.isEmpty())
        parts << QStringLiteral("No changes");
    else
        parts << (said.size() == 1 ? QStringLiteral("1 change: ") : QStringLiteral("%1 changes: ").arg(said.size()))
                     + said.join(QStringLiteral("; "));
    if (pending == 1)
        parts << QStringLiteral("1 paragraph waits to be checked");
    else if (pending > 1)
        parts << QStringLiteral("%1 paragraphs wait to be checked").arg(pending);
    if (checking)
        parts << QStringLiteral("checking now");
    return parts.join(QStringLiteral(". "));
}

QString NRSpeakDraftRow(const QString &title, int dot)
{
    if (dot == 1)
        return title + QStringLiteral(", being checked");
    if (dot == 2)
        return title + QStringLiteral(", checked, not seen yet");
    return title;
}
