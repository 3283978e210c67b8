/*
 * Ties a screen model to the shell object that QML assigns and passes that shell's changes on as
 * its own `changed`. The controller is looked up through the shell at each read, so it is null
 * without one.
 */
#include "Views/Setup/ScreenModel.h"

#include "Views/Setup/ScreenSupport.h"
#include "Views/Shell/ShellModel.h"

ScreenModel::ScreenModel(QObject *parent)
    : QObject(parent)
{
}

QObject *ScreenModel::shellObject() const
{
    return m_shell.data();
}

void ScreenModel::setShell(QObject *shell)
{
    auto *model = qobject_cast<ShellModel *>(shell);
    if (model == m_shell)
        return;
    // Without this the replaced shell would go on triggering redraws.
    if (m_shell)
        disconnect(m_shell, nullptr, this, nullptr);
    m_shell = model;
    if (m_shell)
        connect(m_shell, &ShellModel::changed, this, &ScreenModel::changed);
    Q_EMIT changed();
}

void ScreenModel::setIncreasedContrast(bool on)
{
    if (m_increasedContrast == on)
        return;
    m_increasedContrast = on;
    Q_EMIT changed();
}

QObject *ScreenModel::controller() const
{
    return m_shell ? m_shell->controller() : nullptr;
}

bool ScreenModel::flag(const char *name) const
{
    return ScreenSupport::read(controller(), name).toBool();
}
