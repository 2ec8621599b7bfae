/*
 * Qt Test cases for the window-state file. A WindowState written with WriteWindowState must come
 * back field for field from ReadWindowState. A file that breaks any format rule must read as no
 * value, and missing files or folders must fail. Symbolic links must be neither read nor written
 * through. Each case works in its own TempFolder and plants files with WriteText, so the reader
 * sees exactly the bytes given.
 */
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempFolder.h"
#include "app/WindowState.h"

using namespace varnock;

namespace {

// Opens in binary mode with truncation, so any earlier content is dropped and the bytes land
// unchanged, including the zero byte of the binary row.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

class WindowStateTest : public QObject {
    Q_OBJECT

private slots:
    void keptAcrossAWriteAndARead() {
        testsupport::TempFolder folder;
        const std::string path = folder.Path() + "/varnock.state";
        app::WindowState state;
        state.x = -20;
        state.y = 40;
        state.width = 960;
        state.height = 700;
        state.columns = {44, 260, 45, 50, 100, 0, 0, 50, 80, 0};
        state.quality = 32;
        state.threads = 12;
        // The largest unsigned 64-bit value; the "uid past 64 bits" row shows that one more is
        // refused.
        state.uid = "18446744073709551615";
        QVERIFY(app::WriteWindowState(path, state));
        // Written again over the first one.
        state.width = 1200;
        QVERIFY(app::WriteWindowState(path, state));
        const std::optional<app::WindowState> read = app::ReadWindowState(path);
        QVERIFY(read.has_value());
        QCOMPARE(read->x, -20);
        QCOMPARE(read->y, 40);
        QCOMPARE(read->width, 1200);
        QCOMPARE(read->height, 700);
        QCOMPARE(read->columns, state.columns);
        QCOMPARE(read->quality, 32);
        QCOMPARE(read->threads, 12);
        QCOMPARE(read->uid, state.uid);
        // Both writes succeeded, and no file named path plus .tmp may remain afterwards.
        QVERIFY(!std::filesystem::exists(path + ".tmp"));

        // A file of an older version has no choices; a later version's extra line is passed over.
        WriteText(path, "varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nsort 3 up\n");
        // Reading still succeeds although an unknown sort line follows the columns; the absent
        // quality, threads and uid read as zero and empty.
        const std::optional<app::WindowState> older = app::ReadWindowState(path);
        QVERIFY(older.has_value());
        QCOMPARE(older->quality, 0);
        QCOMPARE(older->threads, 0);
        QCOMPARE(older->uid, std::string());
    }

    // Each row must make ReadWindowState return no value: a wrong version tag, a missing columns
    // line, a geometry line without exactly four numbers, a zero width, columns before geometry, a
    // negative or partly numeric column, a quality or thread count that is not accepted, or a uid
    // that is not a decimal 64-bit number.
    void aBrokenFileIsNotUsed_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("another tag")
            << QByteArray("varnock-state 2\ngeometry 0 0 9 9\ncolumns 1\n");
        QTest::newRow("cut short") << QByteArray("varnock-state 1\ngeometry 0 0 9 9\n");
        QTest::newRow("three numbers")
            << QByteArray("varnock-state 1\ngeometry 0 0 9\ncolumns 1\n");
        QTest::newRow("five numbers")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9 9\ncolumns 1\n");
        QTest::newRow("a word") << QByteArray("varnock-state 1\ngeometry 0 0 9 x\ncolumns 1\n");
        QTest::newRow("no width") << QByteArray("varnock-state 1\ngeometry 0 0 0 9\ncolumns 1\n");
        QTest::newRow("huge") << QByteArray("varnock-state 1\ngeometry 0 0 9 999999\ncolumns\n");
        QTest::newRow("negative column")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 40 -1\n");
        QTest::newRow("column half a number")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 40 5z\n");
        QTest::newRow("lines swapped")
            << QByteArray("varnock-state 1\ncolumns 1\ngeometry 0 0 9 9\n");
        QTest::newRow("no such quality")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nquality 70\n");
        QTest::newRow("too many threads")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nthreads 21\n");
        QTest::newRow("uid with a letter")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nuid 12a\n");
        QTest::newRow("uid past 64 bits") << QByteArray(
            "varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nuid 18446744073709551616\n");
        QTest::newRow("choice without a value")
            << QByteArray("varnock-state 1\ngeometry 0 0 9 9\ncolumns 1\nthreads\n");
        // The length is given so the array keeps its leading zero byte instead of stopping there.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe varnock", 11);
    }

    void aBrokenFileIsNotUsed() {
        QFETCH(QByteArray, text);
        testsupport::TempFolder folder;
        const std::string path = folder.Path() + "/varnock.state";
        WriteText(path, text.toStdString());
        QVERIFY(!app::ReadWindowState(path).has_value());
    }

    // WriteWindowState does not create the missing gone folder, so this write reports failure.
    void aMissingFileOrFolder() {
        testsupport::TempFolder folder;
        QVERIFY(!app::ReadWindowState(folder.Path() + "/varnock.state").has_value());
        QVERIFY(!app::WriteWindowState(folder.Path() + "/gone/varnock.state", app::WindowState{}));
    }

    // Links out of the data folder are neither read nor written through.
    void aLinkIsNotFollowed() {
        testsupport::TempFolder folder;
        testsupport::TempFolder outside;
        const std::string kept = "varnock-state 1\ngeometry 1 2 300 400\ncolumns 1\n";
        WriteText(outside.Path() + "/elsewhere", kept);
        const std::string path = folder.Path() + "/varnock.state";
        // The state path is itself a link to a well-formed file outside; reading must refuse it
        // even though its content would parse.
        std::filesystem::create_symlink(outside.Path() + "/elsewhere", path);
        QVERIFY(!app::ReadWindowState(path).has_value());
        // A link also waits at the temporary name; the write must still succeed without writing
        // through either link.
        std::filesystem::create_symlink(outside.Path() + "/elsewhere", path + ".tmp");
        app::WindowState state;
        state.x = 5;
        state.y = 6;
        state.width = 700;
        state.height = 800;
        state.columns = {2};
        QVERIFY(app::WriteWindowState(path, state));
        // Reading back now succeeds, so the state path is no longer the refused link.
        QCOMPARE(app::ReadWindowState(path)->width, 700);
        std::ifstream in(outside.Path() + "/elsewhere", std::ios::binary);
        const std::string outsideText((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        // The link target keeps its first text byte for byte, so nothing was written through it.
        QCOMPARE(outsideText, kept);
    }
};

// QTEST_MAIN supplies main, which runs every private slot; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowStateTest)
#include "WindowStateTest.moc"
