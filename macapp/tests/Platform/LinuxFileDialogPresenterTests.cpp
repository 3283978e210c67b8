// The host's file dialog for NSP's requests, driven as a user would: the
// test waits for the real dialog, types a name, picks a file type and clicks
// its buttons. The workspace is a folder laid out like Wine's (drive_c and
// dosdevices), so chosen files come back as the Windows paths NSP expects.
#include "Platform/LinuxFileDialogPresenter.h"
#include "Views/BrandTheme.h"
#include "Views/Shell/ApplicationAppearance.h"
#include "Views/UiKit.h"
#include "support/OffscreenPixels.h"
#include "support/RunTask.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

using Script = std::function<void(QFileDialog &)>;

// Returns the first visible file dialog among the top-level widgets, or null when none is up. An
// empty title matches any dialog, which is enough while one is open; with two open at once the
// caller must give the title to get the right one.
QFileDialog *openDialog(const QString &title = {})
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        if (dialog && dialog->isVisible() && (title.isEmpty() || dialog->windowTitle() == title))
            return dialog;
    }
    return nullptr;
}

// These lookups go by the object names Qt gives the parts of its own widget dialog. They find
// nothing in a native dialog, so the result may be null and callers that depend on it must check.
QComboBox *fileTypes(QFileDialog &dialog) { return dialog.findChild<QComboBox *>(QStringLiteral("fileTypeCombo")); }
QLineEdit *fileNameEdit(QFileDialog &dialog) { return dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); }

QPushButton *acceptButton(QFileDialog &dialog)
{
    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    if (!box)
        return nullptr;
    // The button is found by its role, not its text, so it is still found when the request has
    // given it a label of its own. Qt's dialog has a Save button in save mode and an Open button
    // otherwise.
    return box->button(dialog.acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save : QDialogButtonBox::Open);
}

QStringList comboItems(QComboBox *combo)
{
    QStringList items;
    // The loop condition also tests the pointer, so a dialog without a file type box gives an
    // empty list instead of a crash.
    for (int i = 0; combo && i < combo->count(); ++i)
        items.append(combo->itemText(i));
    return items;
}

// The names the dialog's list shows, once its folder has been read.
QStringList listedNames(QFileDialog &dialog, const QString &mustShow)
{
    auto *view = dialog.findChild<QListView *>(QStringLiteral("listView"));
    if (!view)
        return {};
    // Reads the rows afresh on each call, because the view's root and its rows change while the
    // folder loads or the filter switches. Only rows directly under the root count, which are the
    // entries of the folder on show.
    const auto names = [view] {
        QStringList shown;
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            shown.append(view->model()->index(row, 0, root).data().toString());
        return shown;
    };
    // Qt's file model reads folders in the background, so the rows arrive some time after the
    // dialog is up. The wait ends as soon as mustShow appears, so pass a name that is absent
    // before the change being waited for. A timeout after 20 seconds records a failure but still
    // returns what is listed, which then shows in the caller's own comparison.
    EXPECT_TRUE(QTest::qWaitFor([&] { return names().contains(mustShow); }, 20000)) << mustShow.toStdString();
    QStringList shown = names();
    // The sort is case-sensitive, so capitals come first: expected lists must be written as
    // "Older", "a.map", "b.map".
    shown.sort();
    return shown;
}

// A click on a name in the dialog's list, as the user picks a file.
void clickInList(QFileDialog &dialog, const QString &name, Qt::KeyboardModifiers modifiers = {})
{
    auto *view = dialog.findChild<QListView *>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    // Searches from the first row of the shown folder for one exact match. It doesn't wait, so
    // call listedNames first; otherwise the row may not have been loaded yet and the assertion
    // below fails.
    const QModelIndexList found = view->model()->match(view->model()->index(0, 0, view->rootIndex()),
                                                       Qt::DisplayRole, name, 1, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << name.toStdString();
    // visualRect is in the viewport's coordinates, so the click has to go to the viewport and not
    // to the view around it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(found.first()).center());
}

void typeFileName(QFileDialog &dialog, const QString &name)
{
    QLineEdit *edit = fileNameEdit(dialog);
    ASSERT_NE(edit, nullptr);
    // A save dialog opens with a suggested name in this field, and typed keys would be added to
    // it. The keys are sent as real key events so that the dialog reacts as it does to a user, for
    // instance by enabling its accept button.
    edit->clear();
    QTest::keyClicks(edit, name);
    // The completer's pop-up would swallow the click on the accept button.
    if (edit->completer() && edit->completer()->popup())
        edit->completer()->popup()->hide();
}

void clickAccept(QFileDialog &dialog)
{
    QPushButton *button = acceptButton(dialog);
    ASSERT_NE(button, nullptr);
    // A click on a disabled button does nothing, and the test would then fail later with a less
    // useful message. Stopping here reports the text that left the button disabled.
    ASSERT_TRUE(button->isEnabled()) << "accept button disabled with " << fileNameEdit(dialog)->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
}

void clickCancel(QFileDialog &dialog)
{
    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

// Kept for a person to look at, as <build>/test-artefacts/FileDialogPresenter/<name>.png:
// the dialog as the user would see it.
QImage keepScreenshot(QFileDialog &dialog, const QString &name)
{
    const QImage shot = dialog.grab().toImage();
    testsupport::keepArtefact(shot, QStringLiteral("FileDialogPresenter"), name);
    return shot;
}

// Once the dialog is up, the script plays the user; a dialog it leaves open
// is cancelled so that a failing test ends instead of waiting forever.
void scriptNextDialog(Script script, QString title = {})
{
    // The zero timer fires only when an event loop next turns. It must therefore be set before the
    // call that blocks on the dialog, and it runs inside that call, while the dialog is showing.
    // Title and script are captured by value because this function has returned by then.
    QTimer::singleShot(0, qApp, [script = std::move(script), title] {
        QFileDialog *dialog = openDialog(title);
        if (!dialog) {
            ADD_FAILURE() << "no file dialog is open";
            return;
        }
        script(*dialog);
        // Accepting or cancelling hides the dialog, so one that is still visible was never
        // answered. This also covers a script that stopped early at a failed assertion, since that
        // only returns from the script.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the script left the dialog open";
            dialog->reject();
        }
    });
}

// One spec may hold several patterns separated by semicolons, as "*.txt;*.log" does in
// threeFilters.
FileDialogFilter filter(const QString &name, const QStringList &specs) { return {name, specs}; }

// Each test gets a fresh folder tree, a request to vary and builders for the expected answer. The
// usual path is request, then present with a script that checks and drives the dialog, then a
// comparison of the response with ok or cancelled.
class FileDialogPresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Canonical, so that paths the dialog hands back compare as written.
        root = QDir(dir.path()).canonicalPath();
        prefix = root + QStringLiteral("/prefix");
        QDir().mkpath(prefix + QStringLiteral("/drive_c/users/demo"));
        QDir().mkpath(prefix + QStringLiteral("/dosdevices"));
        QDir().mkpath(prefix + QStringLiteral("/drive_c/Maps/Older"));
        // The link is relative to dosdevices, so c: leads to the prefix's own drive_c. With z:
        // leading to the file system's root, a file outside drive_c still has a Windows path.
        ASSERT_TRUE(QFile::link(QStringLiteral("../drive_c"), prefix + QStringLiteral("/dosdevices/c:")));
        ASSERT_TRUE(QFile::link(QStringLiteral("/"), prefix + QStringLiteral("/dosdevices/z:")));
        // The names are chosen to tell the filters apart: two match *.map, one matches only *.txt,
        // and the dot file matches *.map but stays out of the list unless hidden files are asked
        // for.
        for (const char *name : {"a.map", "b.map", "notes.txt", ".hidden.map"})
            dir.writeFile(QStringLiteral("prefix/drive_c/Maps/") + QLatin1String(name), "x");
        dir.writeFile(QStringLiteral("outside/c.map"), "x");
    }

    WinePathMapper mapper() const { return WinePathMapper(prefix, QStringLiteral("demo")); }

    // Sets only what a test rarely changes. Filters and the filter index keep their defaults, and
    // tests that leave them alone expect index 0 in the answer.
    static NativeFileDialogRequest request(NativeFileDialogKind kind, const QString &initialDir = QStringLiteral("C:\\Maps"))
    {
        NativeFileDialogRequest r;
        r.token = QStringLiteral("0123456789abcdef0123456789abcdef");
        r.kind = kind;
        r.initialDir = initialDir;
        return r;
    }

    // Covers three shapes of filter: one pattern with a name, two patterns in one spec, and a
    // filter without a name. The valid indexes are 0 to 2, so any larger request is expected to
    // come back as 2.
    static std::vector<FileDialogFilter> threeFilters()
    {
        return {filter(QStringLiteral("Maps (*.map)"), {QStringLiteral("*.map")}),
                filter(QStringLiteral("Notes"), {QStringLiteral("*.txt;*.log")}),
                filter(QString(), {QStringLiteral("*.*")})};
    }

    // The script has to be scheduled first, because the presenter's call doesn't return until the
    // dialog has closed.
    NativeFileDialogResponse present(const NativeFileDialogRequest &r, Script script)
    {
        scriptNextDialog(std::move(script));
        return LinuxFileDialogPresenter::present(r, mapper());
    }

    static NativeFileDialogResponse ok(QStringList paths, qint64 index)
    {
        NativeFileDialogResponse r;
        r.status = QStringLiteral("ok");
        r.paths = std::move(paths);
        r.filterIndex = index;
        return r;
    }

    // A cancelled answer has no paths but still carries the filter index, so tests can check the
    // index even when nothing was chosen.
    static NativeFileDialogResponse cancelled(qint64 index)
    {
        NativeFileDialogResponse r;
        r.status = QStringLiteral("cancelled");
        r.filterIndex = index;
        return r;
    }

    TempDir dir;
    QString root, prefix;
};

TEST_F(FileDialogPresenterTest, OpenShowsTheRequestAndAnswersTheChosenFileAsAWindowsPath)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::open);
    r.title = QStringLiteral("Open Map");
    r.okLabel = QStringLiteral("Load");
    r.filters = threeFilters();
    const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Open Map");
        EXPECT_EQ(acceptButton(dialog)->text(), "Load");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog.directory().path(), prefix + "/drive_c/Maps");
        // With filter 0 in force only *.map files remain, so notes.txt is missing. The folder
        // Older stays, since name filters don't apply to folders, and .hidden.map matches the
        // pattern but is hidden.
        EXPECT_EQ(listedNames(dialog, "a.map"), QStringList({"Older", "a.map", "b.map"}));
        keepScreenshot(dialog, "open");
        typeFileName(dialog, "b.map");
        clickAccept(dialog);
    });
    EXPECT_EQ(response, ok({"C:\\Maps\\b.map"}, 0));
}

TEST_F(FileDialogPresenterTest, TheDialogWearsTheProgramsDarkLookAndUIFont)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::save);
    r.title = QStringLiteral("Save Map");
    r.fileName = QStringLiteral("tune.map");
    r.filters = threeFilters();
    present(r, [&](QFileDialog &dialog) {
        // Called only for its wait: the screenshot below should show a filled list, not an empty
        // one still loading.
        listedNames(dialog, "a.map");
        const QImage shot = keepScreenshot(dialog, "dark-look");
        // QFontInfo tells which font is really used, while the dialog's font only tells which was
        // asked for. If the shipped fonts were not registered, a substitute's family would appear
        // here.
        EXPECT_EQ(QFontInfo(dialog.font()).family(), BrandFont::kFamily);
        // The dialog's own background, a corner clear of every control.
        EXPECT_TRUE(testsupport::pixelNear(shot.pixelColor(2, 2), BrandColor::background()));
        // The folder's list: light text on a dark field.
        auto *view = dialog.findChild<QListView *>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        // Takes a point four pixels in from the list's lower right corner, where the few short
        // names leave the field empty. It is mapped to the dialog because the screenshot covers
        // the whole dialog.
        const QPoint inList = view->viewport()->mapTo(&dialog, QPoint(view->viewport()->width() - 4, view->viewport()->height() - 4));
        EXPECT_LT(shot.pixelColor(inList).lightness(), 64) << shot.pixelColor(inList).name().toStdString();
        EXPECT_EQ(view->palette().color(QPalette::Text), BrandColor::textPrimary());
        clickCancel(dialog);
    });
}

TEST_F(FileDialogPresenterTest, FilesInsideDriveCAnswerCPathsAndFilesElsewhereZPaths)
{
    // The folder lies outside drive_c, so the mapper can only name it through z:. The request thus
    // goes in as a Windows path, and the answer must come back the same way.
    NativeFileDialogRequest r = request(NativeFileDialogKind::open, mapper().windowsPath(root + "/outside"));
    r.allowMultiSelect = true;
    NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
        typeFileName(dialog, "c.map");
        clickAccept(dialog);
    });
    // The expected path is put together by hand and not with the mapper, so an error in the mapper
    // can't hide itself by appearing on both sides.
    EXPECT_EQ(response, ok({"Z:" + QString(root + "/outside/c.map").replace('/', '\\')}, 0));

    // The same request is used again, so several files may still be chosen. Of this path only
    // C:\\Maps exists, and the dialog has to climb two levels to reach it.
    r.initialDir = QStringLiteral("C:\\Maps\\gone\\deeper");
    response = present(r, [&](QFileDialog &dialog) {
        // A starting folder that is gone opens the nearest one that exists.
        EXPECT_EQ(dialog.directory().path(), prefix + "/drive_c/Maps");
        listedNames(dialog, "b.map");
        clickInList(dialog, "b.map");
        // Control adds a.map to the selection where a plain click would replace b.map. The answer
        // is expected in the order of the clicks, b.map before a.map, not in the order of the
        // list.
        clickInList(dialog, "a.map", Qt::ControlModifier);
        clickAccept(dialog);
    });
    EXPECT_EQ(response, ok({"C:\\Maps\\b.map", "C:\\Maps\\a.map"}, 0));
}

TEST_F(FileDialogPresenterTest, SaveStartsWithTheRequestedNameAndMayMakeFolders)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::save);
    r.fileName = QStringLiteral("tune.map");
    r.okLabel = QStringLiteral("Export");
    r.filters = threeFilters();
    // Index 1 selects the Notes filter, which the suggested name tune.map doesn't match. The
    // answer must still be tune.map unchanged, with no extension from the filter added. It is also
    // why the wait below is for notes.txt.
    r.filterIndex = 1;
    const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(fileNameEdit(dialog)->text(), "tune.map");
        EXPECT_EQ(acceptButton(dialog)->text(), "Export");
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));
        auto *newFolder = dialog.findChild<QWidget *>(QStringLiteral("newFolderButton"));
        ASSERT_NE(newFolder, nullptr);
        EXPECT_TRUE(newFolder->isEnabled());
        listedNames(dialog, "notes.txt");
        keepScreenshot(dialog, "save");
        // Accepts the suggested name without typing. No file tune.map exists in the folder, so no
        // question about overwriting gets in the way.
        clickAccept(dialog);
    });
    EXPECT_EQ(response, ok({"C:\\Maps\\tune.map"}, 1));
}

TEST_F(FileDialogPresenterTest, OpenMakesNoFolders)
{
    const NativeFileDialogResponse response = present(request(NativeFileDialogKind::open), [&](QFileDialog &dialog) {
        auto *newFolder = dialog.findChild<QWidget *>(QStringLiteral("newFolderButton"));
        ASSERT_NE(newFolder, nullptr);
        // The button is still there in an open dialog, so its disabled state is what has to be
        // checked, not its absence.
        EXPECT_FALSE(newFolder->isEnabled());
        clickCancel(dialog);
    });
    EXPECT_EQ(response, cancelled(0));
}

TEST_F(FileDialogPresenterTest, FolderShowsNoFileTypesAndAnswersTheClampedIndex)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::folder, QStringLiteral("C:\\"));
    r.title = QStringLiteral("Choose a Log Folder");
    r.filters = threeFilters();
    // Three filters make 2 the highest index, so 7 is expected back as 2. The index is clamped and
    // answered even though a folder dialog doesn't offer the filters.
    r.filterIndex = 7;
    const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        // The type box may exist with other text or be missing; comboItems gives an empty list for
        // a missing one, so the check holds in both cases.
        EXPECT_FALSE(comboItems(fileTypes(dialog)).contains("Maps (*.map)"))
            << comboItems(fileTypes(dialog)).join(", ").toStdString();
        EXPECT_EQ(listedNames(dialog, "Maps"), QStringList({"Maps", "users"}));
        keepScreenshot(dialog, "folder");
        typeFileName(dialog, "Maps");
        clickAccept(dialog);
    });
    EXPECT_EQ(response, ok({"C:\\Maps"}, 2));
}

TEST_F(FileDialogPresenterTest, TheRequestedFileTypeIsClampedToTheList)
{
    // Each case gives the index asked for, the index expected in both the dialog and the answer,
    // and the names left in the folder. With three filters, 7 comes down to 2, -2 goes up to 0 and
    // 1 stays.
    struct Case { qint64 requested; int shown; QStringList listed; };
    const Case cases[] = {
        {7, 2, {"Older", "a.map", "b.map", "notes.txt"}},
        {-2, 0, {"Older", "a.map", "b.map"}},
        {1, 1, {"Older", "notes.txt"}},
    };
    for (const Case &c : cases) {
        NativeFileDialogRequest r = request(NativeFileDialogKind::open);
        r.filters = threeFilters();
        r.filterIndex = c.requested;
        const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
            // A type without a name is listed as "All Files".
            EXPECT_EQ(comboItems(fileTypes(dialog)), QStringList({"Maps (*.map)", "Notes", "All Files"}));
            EXPECT_EQ(fileTypes(dialog)->currentIndex(), c.shown);
            // Older is the name to wait for because folders pass every filter, so one call serves
            // all three cases.
            EXPECT_EQ(listedNames(dialog, "Older"), c.listed);
            clickCancel(dialog);
        });
        EXPECT_EQ(response, cancelled(c.shown)) << "requested " << c.requested;
    }
}

TEST_F(FileDialogPresenterTest, TheFileTypeChosenInTheListIsAnsweredAndFiltersTheFolder)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::open);
    r.filters = threeFilters();
    const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(listedNames(dialog, "a.map"), QStringList({"Older", "a.map", "b.map"}));
        QComboBox *combo = fileTypes(dialog);
        combo->setFocus();
        // The Down key moves the focused box from index 0 to 1 and counts as a choice by the user,
        // unlike setting the index from code.
        QTest::keyClick(combo, Qt::Key_Down);
        // notes.txt was filtered out before, so its appearance proves that the new filter is in
        // force. The answer must then carry index 1, though the request began with 0.
        EXPECT_EQ(listedNames(dialog, "notes.txt"), QStringList({"Older", "notes.txt"}));
        keepScreenshot(dialog, "open-notes");
        typeFileName(dialog, "notes.txt");
        clickAccept(dialog);
    });
    EXPECT_EQ(response, ok({"C:\\Maps\\notes.txt"}, 1));
}

TEST_F(FileDialogPresenterTest, OneFileTypeIsAppliedWithoutAChoice)
{
    NativeFileDialogRequest r = request(NativeFileDialogKind::open);
    r.filters = {filter(QStringLiteral("Notes"), {QStringLiteral("*.txt")})};
    // With a single filter the only valid index is 0, so 5 is expected to become 0.
    r.filterIndex = 5;
    const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
        EXPECT_EQ(comboItems(fileTypes(dialog)), QStringList({"Notes"}));
        EXPECT_EQ(listedNames(dialog, "notes.txt"), QStringList({"Older", "notes.txt"}));
        clickCancel(dialog);
    });
    EXPECT_EQ(response, cancelled(0));
}

TEST_F(FileDialogPresenterTest, CancellingAnyKindAnswersCancelledWithTheIndex)
{
    for (const NativeFileDialogKind kind :
         {NativeFileDialogKind::open, NativeFileDialogKind::save, NativeFileDialogKind::folder}) {
        NativeFileDialogRequest r = request(kind);
        r.fileName = QStringLiteral("typed.map");
        r.filters = threeFilters();
        r.filterIndex = 9;
        const NativeFileDialogResponse response = present(r, [&](QFileDialog &dialog) {
            // An open dialog gets a typed name first, to show that cancelling drops a name already
            // entered. A save dialog has its name from the request.
            if (kind == NativeFileDialogKind::open)
                typeFileName(dialog, "a.map");
            clickCancel(dialog);
        });
        EXPECT_EQ(response, cancelled(2)) << "kind " << int(kind);
        EXPECT_FALSE(response.error.has_value());
    }
}

TEST_F(FileDialogPresenterTest, HiddenFilesAreListedExactlyWhenAsked)
{
    for (const bool showHidden : {false, true}) {
        NativeFileDialogRequest r = request(NativeFileDialogKind::open);
        r.showHidden = showHidden;
        present(r, [&](QFileDialog &dialog) {
            // No filters are set here, so the showHidden flag alone decides whether the dot file
            // appears. Waiting for a.map works in both rounds, as it is never hidden.
            EXPECT_EQ(listedNames(dialog, "a.map").contains(".hidden.map"), showHidden);
            if (showHidden)
                keepScreenshot(dialog, "open-hidden");
            clickCancel(dialog);
        });
    }
}

// The server's presenter: two of NSP's dialogs open at once, and each is
// answered as soon as it closes, the other still open.
TEST_F(FileDialogPresenterTest, TheServersPresenterAnswersEachDialogWhenItCloses)
{
    NativeFileDialogRequest first = request(NativeFileDialogKind::open);
    first.title = QStringLiteral("First");
    NativeFileDialogRequest second = request(NativeFileDialogKind::save);
    second.title = QStringLiteral("Second");
    second.fileName = QStringLiteral("later.map");

    // A QCoro task starts running when it is called, so both dialogs are open before either task
    // is waited for. From here on a dialog must be looked up by its title.
    QCoro::Task<NativeFileDialogResponse> firstTask = LinuxFileDialogPresenter::presentAsync(first, mapper());
    QCoro::Task<NativeFileDialogResponse> secondTask = LinuxFileDialogPresenter::presentAsync(second, mapper());
    // clickAccept serves as the whole script, because the save dialog already holds the name
    // later.map.
    scriptNextDialog(clickAccept, QStringLiteral("Second"));
    EXPECT_EQ(testsupport::runTask(std::move(secondTask)), ok({"C:\\Maps\\later.map"}, 0));

    // The second answer has arrived while the first dialog is still up, so neither waits for the
    // other.
    ASSERT_NE(openDialog(QStringLiteral("First")), nullptr);
    scriptNextDialog(
        [](QFileDialog &dialog) {
            EXPECT_TRUE(dialog.isModal());
            typeFileName(dialog, "a.map");
            clickAccept(dialog);
        },
        QStringLiteral("First"));
    EXPECT_EQ(testsupport::runTask(std::move(firstTask)), ok({"C:\\Maps\\a.map"}, 0));
}

} // namespace

// A widget dialog needs a QApplication, not the core application the other
// host tests run under; it wears the program's look and fonts.
int main(int argc, char **argv)
{
    // The application object has to exist before the look is applied and the fonts are registered,
    // and both must be done before a test opens a dialog.
    QApplication app(argc, argv);
    ApplicationAppearance::apply();
    BrandFont::registerShippedFonts(
        UiKitResources::inEngineFolder(testsupport::launcherVariable("ORVANE_TEST_ENGINE_DIR")).fontsFolder);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
