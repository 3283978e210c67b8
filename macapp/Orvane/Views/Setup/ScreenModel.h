#pragma once
// What both screen models are: a view of the controller through the shell's
// model, which follows every change the controller notifies, drawn with or
// without increased contrast. `changed` tells QML to read everything again.

#include <QObject>
#include <QPointer>

class ShellModel;

class ScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *shell READ shellObject WRITE setShell NOTIFY changed)
    Q_PROPERTY(bool increasedContrast READ increasedContrast WRITE setIncreasedContrast NOTIFY changed)

public:
    explicit ScreenModel(QObject *parent = nullptr);

    QObject *shellObject() const;
    void setShell(QObject *shell);
    bool increasedContrast() const { return m_increasedContrast; }
    void setIncreasedContrast(bool on);

Q_SIGNALS:
    void changed();

protected:
    QObject *controller() const;
    bool flag(const char *name) const;

private:
    QPointer<ShellModel> m_shell;
    bool m_increasedContrast = false;
};
