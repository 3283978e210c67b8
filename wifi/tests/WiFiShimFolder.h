#pragma once
// A folder laid out as NSP's folder is once the Wi-Fi shim is installed: the
// shim as "iphlpapi.dll" and, beside it, "iphlpwine.dll": Wine's own i386 IP
// Helper made into a native copy by the installer's own rule, or the tests'
// stand-in with fixture adapters. Windows programs copied in run there under
// Wine in the template workspace with the DLL override NSP gets
// (iphlpapi=n,b); the state file and logs stay inside the folder.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <optional>

class WiFiShimFolder {
public:
    enum class Library {
        none,    // no shim: the program gets Wine's builtin library
        missing, // the shim without any "iphlpwine.dll"
        fake,    // the stand-in that returns fixture adapters
        wine,    // Wine's own library, as the installer copies it
    };
    using Variables = std::map<QString, std::optional<QString>>;

    struct Run {
        int exitCode = -1;
        QByteArray output; // CR LF line ends made LF
        QByteArray errors;
    };

    explicit WiFiShimFolder(Library library);

    // The folder of the i686 build of wifi/ (its programs and the shim).
    static QString buildDirectory();

    QString path(const QString &name = {}) const;
    QString windowsPath(const QString &name) const;
    // Copies a program of the i686 build of wifi/ into the folder.
    void addProgram(const QString &fileName) const;

    // Runs a program of the folder. CVN_WIFI_STATE_FILE names
    // "wifi-state.ini" in the folder and every other CVN_WIFI_ variable is
    // unset unless `variables` says otherwise.
    Run run(const QString &program, const QStringList &arguments, const Variables &variables = {},
            int timeoutMs = 90000) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};
