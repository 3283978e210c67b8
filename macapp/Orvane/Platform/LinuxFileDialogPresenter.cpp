#include "Platform/LinuxFileDialogPresenter.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <memory>

namespace {

// The dialog's first size, if Qt's own is smaller.
constexpr QSize kDialogSize(780, 500);

// The name a file type without one is shown under.
const QString kAllFilesName = QStringLiteral("All Files");

// The dialog's file-type list as the request gives it: the types in NSP's
// order, the one it starts on and the one the user chose last.
class FileTypeChoice {
public:
    explicit FileTypeChoice(const NativeFileDialogRequest &request)
        : m_selectedIndex(request.clampedFilterIndex())
    {
        for (const FileDialogFilter &filter : request.filters) {
            ParsedFileDialogFilter parsed = FileDialogFilterParser::parse(filter);
            if (parsed.name.isEmpty())
                parsed.name = kAllFilesName;
            m_nameFilters.append(parsed.nameFilter());
        }
    }

    const QStringList &nameFilters() const { return m_nameFilters; }
    qint64 selectedIndex() const { return m_selectedIndex; }

    // A list that has lost its current item reports -1; that is no choice.
    void choose(qint64 index)
    {
        if (index >= 0 && index < m_nameFilters.size())
            m_selectedIndex = index;
    }

private:
    QStringList m_nameFilters;
    qint64 m_selectedIndex = 0;
};

// Qt's widget dialog names its file-type list so; it is the only place the
// chosen row can be read by position rather than by its text, which two
// types of one list may share.
QComboBox *fileTypeCombo(const QFileDialog &dialog)
{
    return dialog.findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
}

// Sets the dialog up for the request; true when it shows the file types.
bool configure(QFileDialog &dialog, const NativeFileDialogRequest &request, const WinePathMapper &pathMapper,
               const FileTypeChoice &choice)
{
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Qt's own size and columns cut a file's type and date off.
    dialog.resize(dialog.sizeHint().expandedTo(kDialogSize));
    if (auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView"))) {
        details->header()->setStretchLastSection(false);
        details->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        details->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    // The list shows each type under NSP's own name, which usually carries
    // its patterns already.
    dialog.setOption(QFileDialog::HideNameFilterDetails);

    switch (request.kind) {
    case NativeFileDialogKind::open:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(request.allowMultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        // Choosing a file to open is no place to make folders.
        dialog.setOption(QFileDialog::ReadOnly);
        break;
    case NativeFileDialogKind::save:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    case NativeFileDialogKind::folder:
        // Qt's dialog picks one folder at a time, whatever allowMultiSelect says.
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    }

    if (request.title && !request.title->isEmpty())
        dialog.setWindowTitle(*request.title);
    if (request.okLabel && !request.okLabel->isEmpty())
        dialog.setLabelText(QFileDialog::Accept, *request.okLabel);

    QDir::Filters entries = dialog.filter();
    entries.setFlag(QDir::Hidden, request.showHidden);
    dialog.setFilter(entries);

    if (const std::optional<QUrl> start = pathMapper.existingDirectoryURL(request.initialDir))
        dialog.setDirectoryUrl(*start);

    const bool showsFileTypes = request.kind != NativeFileDialogKind::folder && !choice.nameFilters().isEmpty();
    if (showsFileTypes) {
        const QStringList &names = choice.nameFilters();
        dialog.setNameFilters(names);
        dialog.selectNameFilter(names.at(choice.selectedIndex()));
        if (QComboBox *combo = fileTypeCombo(dialog))
            combo->setCurrentIndex(int(choice.selectedIndex()));
    }

    // After the file types: choosing a type rewrites the name's extension to
    // the type's, and the name NSP asked for is shown as it asked.
    if (request.kind == NativeFileDialogKind::save && request.fileName && !request.fileName->isEmpty())
        dialog.selectFile(*request.fileName);
    return showsFileTypes;
}

// NSP's window is another program's: without this the dialog may open
// behind it, and the user would see NSP hang.
void bringToFront(QFileDialog &dialog)
{
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.raise();
        dialog.activateWindow();
    });
}

NativeFileDialogResponse answer(const QFileDialog &dialog, bool accepted, bool showsFileTypes,
                                FileTypeChoice &choice, const WinePathMapper &pathMapper)
{
    if (showsFileTypes) {
        if (const QComboBox *combo = fileTypeCombo(dialog))
            choice.choose(combo->currentIndex());
    }

    NativeFileDialogResponse response;
    response.status = QStringLiteral("cancelled");
    response.filterIndex = choice.selectedIndex();
    const QStringList chosen = accepted ? dialog.selectedFiles() : QStringList();
    if (chosen.isEmpty())
        return response;
    response.status = QStringLiteral("ok");
    for (const QString &path : chosen)
        response.paths.append(pathMapper.windowsPath(path));
    return response;
}

} // namespace

namespace LinuxFileDialogPresenter {

NativeFileDialogResponse present(const NativeFileDialogRequest &request, const WinePathMapper &pathMapper)
{
    QFileDialog dialog;
    FileTypeChoice choice(request);
    const bool showsFileTypes = configure(dialog, request, pathMapper, choice);
    bringToFront(dialog);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    return answer(dialog, accepted, showsFileTypes, choice, pathMapper);
}

QCoro::Task<NativeFileDialogResponse> presentAsync(NativeFileDialogRequest request, WinePathMapper pathMapper)
{
    const auto dialog = std::make_unique<QFileDialog>();
    FileTypeChoice choice(request);
    const bool showsFileTypes = configure(*dialog, request, pathMapper, choice);
    // Modal to the whole host, as exec() would make it; open() would make it
    // modal to a parent it does not have, which is not modal at all.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    bringToFront(*dialog);
    auto finished = qCoro(static_cast<QDialog *>(dialog.get()), &QDialog::finished);
    const int result = co_await std::move(finished);
    co_return answer(*dialog, result == QDialog::Accepted, showsFileTypes, choice, pathMapper);
}

} // namespace LinuxFileDialogPresenter
