/*
 * Speaks a message by storing it in a source object and raising an alert event on that object. Qt
 * then asks the installed factory for an interface to the source, and that interface reads the
 * message back as its name. The text is fetched when asked for, so a later announcement replaces
 * an earlier one that has not been read yet.
 */
#include "Platform/LinuxAnnouncer.h"

#include <QAccessible>
#include <QAccessibleObject>

namespace {

// What assistive technology reads of the source: an alert named by the
// message it carries.
class AnnouncementAccessible final : public QAccessibleObject {
public:
    explicit AnnouncementAccessible(AnnouncementSource *source) : QAccessibleObject(source) {}

    QAccessibleInterface *parent() const override { return nullptr; }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::AlertMessage; }
    QAccessible::State state() const override { return {}; }
    QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Name && kind != QAccessible::Description)
            return {};
        return static_cast<const AnnouncementSource *>(object())->message();
    }
};

// Qt offers objects of other classes to this factory too; a null result lets it try the next
// factory. Qt's accessibility cache owns the returned interface.
QAccessibleInterface *announcementFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(AnnouncementSource::staticMetaObject.className()))
        if (auto *source = qobject_cast<AnnouncementSource *>(object))
            return new AnnouncementAccessible(source);
    return nullptr;
}

} // namespace

std::shared_ptr<Announcer> LinuxAnnouncer::system()
{
    static const std::shared_ptr<Announcer> instance = std::make_shared<LinuxAnnouncer>();
    return instance;
}

LinuxAnnouncer::LinuxAnnouncer()
{
    // The static makes the installation happen once per process, however many announcers are made.
    static const bool installed = [] {
        QAccessible::installFactory(announcementFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void LinuxAnnouncer::announce(const QString &message)
{
    // The message must be in place before the event goes out, since a reader may ask for the name
    // while handling it.
    m_source.setMessage(message);
    QAccessibleEvent alert(&m_source, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}
