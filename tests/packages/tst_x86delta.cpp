/*
 * Follows the x86-64 delta from its lowest layer up: decoding single instructions, parsing ELF and
 * PE images, scanning them for references, predicting how a reference changes when addresses move,
 * and then building and applying whole deltas. Builder and reader must find the same references in
 * the old body, so much of this pins down results exactly and not just roughly. Two builds of a
 * small program have to lie beside this one, and the rows with mingw DLLs run only where those are
 * installed. The container tests write the format with their own small encoder, independent of the
 * builder.
 */
#include "builder/suffixdeltabuilder.h"
#include "builder/x86deltabuilder.h"
#include "packages/executableimage.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"
#include "packages/x86instruction.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <vector>

namespace {

bool rebuild(const QByteArray& oldBody, const QByteArray& delta, qint64 size, QByteArray* body, QString* error)
{
    body->clear();
    // The sink collects the pieces; the tests then compare one buffer with the expected body.
    return applyX86Delta(ByteView{oldBody.constData(), oldBody.size()}, ByteView{delta.constData(), delta.size()}, size,
                         [body](const char* data, qint64 length, QString*) {
                             body->append(data, int(length));
                             return true;
                         },
                         error);
}

// The two builds of tests/packages/x86pair.cpp beside this program.
QString pairProgram(int version)
{
#ifdef Q_OS_WIN
    const QString suffix = QStringLiteral(".exe");
#else
    const QString suffix;
#endif
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kv_x86pair_v%1").arg(version) + suffix;
}

// The runtime DLLs of Debian's mingw-w64 compilers, built twice, for the two thread models: a pair
// of real PE files nobody here made.
QString mingwRuntime(const char* threads)
{
    // A path of one compiler version, so callers check that the file exists before they add a row
    // for it.
    return QStringLiteral("/usr/lib/gcc/x86_64-w64-mingw32/12-%1/libgcc_s_seh-1.dll").arg(QLatin1String(threads));
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
// 02.
void appendNumber(QByteArray& bytes, quint64 value)
{
    // The loop runs at least once, so 0 still takes one byte; skipping it would shift the numbers
    // after it.
    do {
        bytes.append(char((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value);
}

QByteArray numbers(std::initializer_list<quint64> values)
{
    QByteArray bytes;
    for (quint64 value : values)
        appendNumber(bytes, value);
    return bytes;
}

// Folds signed values into small unsigned ones so that short moves take few bytes: 0, -1, 1, -2
// become 0, 1, 2, 3, and -3 becomes 5. The right shift of a negative value yields all ones, which
// flips the bits.
quint64 zigzag(qint64 value)
{
    return (quint64(value) << 1) ^ quint64(value >> 63);
}

void appendU64(QByteArray& bytes, quint64 value)
{
    char encoded[8];
    qToLittleEndian<quint64>(value, encoded);
    bytes.append(encoded, 8);
}

// A container of the documented layout around the given stream contents.
QByteArray container(quint64 oldSize, quint64 newSize, const QByteArray& map, const QByteArray& control,
                     const QByteArray& difference, const QByteArray& extra)
{
    QByteArray frames[4];
    const QByteArray* streams[4] = {&map, &control, &difference, &extra};
    QString error;
    // Each stream becomes a compressed frame of its own, since the header needs the length of each
    // one.
    for (int i = 0; i < 4; ++i) {
        if (!compressDeltaStream(*streams[i], DeltaStream::Small, 1, &frames[i], &error))
            qWarning() << error;
    }
    // The header takes 56 bytes: the magic, both sizes, then the four frame lengths at 24, 32, 40
    // and 48 for map, control, difference and extra.
    QByteArray bytes("KVX86DF1");
    appendU64(bytes, oldSize);
    appendU64(bytes, newSize);
    // These are compressed lengths; the frames follow in the same order without gaps.
    for (const QByteArray& frame : frames)
        appendU64(bytes, quint64(frame.size()));
    for (const QByteArray& frame : frames)
        bytes += frame;
    return bytes;
}

// Writes the fields as kind, size and offset, so "R4@2,A4@6" is a relative field of 4 bytes at 2
// and an absolute one of 4 bytes at 6.
QString fieldsText(const X86Instruction& instruction)
{
    QStringList fields;
    for (int i = 0; i < instruction.fieldCount; ++i) {
        const X86Field& field = instruction.fields[i];
        fields << QStringLiteral("%1%2@%3")
                      .arg(field.kind == X86FieldKind::Relative ? QLatin1Char('R') : QLatin1Char('A'))
                      .arg(field.size)
                      .arg(field.offset);
    }
    return fields.join(QLatin1Char(','));
}

// Collects what the scan reports for the bytes from "from" up to but not including "to". Returning
// true keeps the scan going.
std::vector<ImageReference> allReferences(ReferenceScan& scan, qint64 from, qint64 to)
{
    std::vector<ImageReference> found;
    scan.scan(from, to, [&](const ImageReference& reference) {
        found.push_back(reference);
        return true;
    });
    return found;
}

// Base counts too: a relative reference with the right bytes but another base would be predicted
// differently.
bool same(const ImageReference& a, const ImageReference& b)
{
    return a.offset == b.offset && a.size == b.size && a.form == b.form && a.base == b.base;
}

} // namespace

class TestX86Delta : public QObject
{
    Q_OBJECT
private slots:
    void decodesInstructions_data();
    void decodesInstructions();
    void readsImages_data();
    void readsImages();
    void scanIsTheSameInAnyPieces_data();
    void scanIsTheSameInAnyPieces();
    void predictsReferences_data();
    void predictsReferences();
    void roundTripOnRealPairs_data();
    void roundTripOnRealPairs();
    void sameBytesForAnyThreadCount();
    void handMadeContainer();
    void corruptContainerRefused_data();
    void corruptContainerRefused();
    void sinkFailureStops();
    void rebuildHoldsLittleMemory();
};

// The decoder is part of the format: these lengths and fields may never change under "x86diff".
void TestX86Delta::decodesInstructions_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // May be smaller than the bytes in the row, to show that the decoder keeps to its limit and
    // does not look at what lies behind.
    QTest::addColumn<int>("available");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("fields");
    const auto row = [](const char* name, const QByteArray& bytes, int length, const char* fields, int available = -1) {
        QTest::newRow(name) << bytes << (available < 0 ? bytes.size() : available) << length << QString::fromLatin1(fields);
    };
    // fromHex skips the spaces, which only set opcode and operand apart for the reader.
    const auto hex = [](const char* text) { return QByteArray::fromHex(text); };
    row("call rel32", hex("e8 11223344"), 5, "R4@1");
    row("jmp rel32", hex("e9 11223344"), 5, "R4@1");
    row("jcc rel32", hex("0f84 11223344"), 6, "R4@2");
    // Operands of one or two bytes count towards the length but are not reported as fields.
    row("jmp rel8", hex("eb 10"), 2, "");
    // In 64-bit mode ModRM 05 means an address relative to the next instruction, so the field is
    // relative. After REX, opcode and ModRM it starts at 3.
    row("mov rax, [rip+disp32]", hex("488b05 11223344"), 7, "R4@3");
    row("lea rcx, [rip+disp32]", hex("488d0d 11223344"), 7, "R4@3");
    // The way around the rule above: a SIB byte without base or index makes the same four bytes an
    // absolute address.
    row("mov eax, [disp32] by SIB without base", hex("8b0425 11223344"), 7, "A4@3");
    row("mov eax, [rbx+disp32]", hex("8b83 11223344"), 6, "A4@2");
    row("mov eax, [rbx+disp8]", hex("8b43 10"), 3, "");
    row("mov edi, imm32", hex("bf 11223344"), 5, "A4@1");
    // REX.W widens the immediate to eight bytes, the one case besides moffs where a field has size
    // 8.
    row("movabs rax, imm64", hex("48b8 1122334455667788"), 10, "A8@2");
    row("mov ax, imm16", hex("66b8 1122"), 4, "");
    // Both a displacement and an immediate: 2 + 4 + 4 = 10 bytes and two fields.
    row("mov dword [rip+disp32], imm32", hex("c705 11223344 55667788"), 10, "R4@2,A4@6");
    // The last byte is an immediate: it makes the length 7 but is no field.
    row("test byte [rip+disp32], imm8", hex("f605 11223344 01"), 7, "R4@2");
    // Under F7 the middle bits of ModRM decide: d0 has 2 there and ends at once, while c0 in the
    // next row has 0 and takes four more bytes.
    row("not eax (F7 /2, no immediate)", hex("f7d0"), 2, "");
    row("test eax, imm32 (F7 /0)", hex("f7c0 11223344"), 6, "A4@2");
    row("movabs rax, [moffs64]", hex("48a1 1122334455667788"), 10, "A8@2");
    // Prefix 67 shortens the address from eight bytes to four.
    row("mov eax, [moffs32] (67)", hex("67a1 11223344"), 6, "A4@2");
    row("enter", hex("c8 1000 00"), 4, "");
    row("xbegin rel32", hex("c7f8 11223344"), 6, "R4@2");
    row("endbr64", hex("f30f1efa"), 4, "");
    row("palignr (0F 3A, imm8)", hex("660f3a0fc1 08"), 6, "");
    row("pshufb (0F 38)", hex("660f3800c1"), 5, "");
    row("vzeroupper (VEX, no ModRM)", hex("c5f877"), 3, "");
    // A VEX prefix of two bytes, then opcode and ModRM, put the displacement at 4.
    row("vmovss xmm0, [rip+disp32] (VEX)", hex("c5fa1005 11223344"), 8, "R4@4");
    row("vpermq (VEX 0F3A, imm8)", hex("c4e3fd00c1 4e"), 6, "");
    // EVEX takes four bytes, which moves the displacement to 6.
    row("vmovups zmm0, [rip+disp32] (EVEX)", hex("62f17c481005 11223344"), 10, "R4@6");
    // XOP starts with 8f like the pop in the next row; the byte after it tells the two apart.
    row("vprotd (XOP, imm8)", hex("8fe878c2f50b"), 6, "");
    row("pop [rax] (8F /0)", hex("8f00"), 2, "");
    // REX counts only directly before the opcode. With 66 in between, the immediate has two bytes
    // and the length is 1 + 1 + 1 + 2 = 5.
    row("REX.W before a prefix does not count", hex("4866b8 1122"), 5, "");
    // An x86 instruction has at most 15 bytes, and this one uses them all.
    row("14 prefixes and nop", QByteArray(14, '\x66') + '\x90', 15, "");
    // What cannot be decoded counts as one byte without fields, so a scan always moves on and
    // falls back into step in the same way on both sides.
    row("15 prefixes and nop: too long", QByteArray(15, '\x66') + '\x90', 1, "");
    row("invalid in 64-bit mode", hex("06"), 1, "");
    row("cut short", hex("e8 1122"), 1, "");
    // The bytes of the first row with one withheld by the limit, so it is cut short although the
    // array holds them all.
    row("cut short by the region", hex("e8 11223344"), 1, "", 4);
}

void TestX86Delta::decodesInstructions()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, available);
    QFETCH(int, length);
    QFETCH(QString, fields);
    const X86Instruction instruction = decodeX86Instruction(reinterpret_cast<const uchar*>(bytes.constData()), available);
    QCOMPARE(instruction.length, length);
    QCOMPARE(fieldsText(instruction), fields);
}

void TestX86Delta::readsImages_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    const QByteArray program = readFile(pairProgram(1));
    QTest::newRow("compiler output") << program << true;
    QTest::newRow("this program") << readFile(QCoreApplication::applicationFilePath()) << true;
    if (QFile::exists(mingwRuntime("posix")))
        QTest::newRow("mingw runtime DLL") << readFile(mingwRuntime("posix")) << true;
    // A copy of a real image with only the processor changed, so nothing else can be the reason
    // for refusing it.
    QByteArray otherMachine = program;
    // ELF keeps the processor in the header at 18. In PE it follows the four signature bytes of
    // the header that 0x3c points to; there 64 86 becomes 64 aa, which read little-endian is
    // 0xaa64.
    if (program.startsWith("\x7f" "ELF"))
        otherMachine[18] = char(183);   // AArch64
    else
        otherMachine[qFromLittleEndian<quint32>(program.constData() + 0x3c) + 5] = char(0xaa);   // ARM64: AA64
    QTest::newRow("another processor") << otherMachine << false;
    // Long enough for the magic, but the tables the headers point to are cut off.
    QTest::newRow("headers only") << program.left(64) << false;
    QTest::newRow("text") << QByteArray("\x7f" "ELF is not a header, just text of some length, more than sixty-four bytes long")
                          << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// A real image has code, loaded data and the tables its platform has; anything else has nothing.
void TestX86Delta::readsImages()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    const ExecutableImage image = parseExecutableImage(ByteView{body.constData(), body.size()});
    QCOMPARE(image.valid, valid);
    // The quick test and the parser must give the same answer for each row.
    QCOMPARE(looksLikeX86Image(body), valid);
    if (!valid) {
        QVERIFY(image.regions.empty());
        return;
    }
    QVERIFY(image.lowAddress < image.highAddress);
    // Regions are sorted and do not overlap; one may start where the one before it ends.
    for (size_t i = 1; i < image.regions.size(); ++i)
        QVERIFY(image.regions[i - 1].end <= image.regions[i].start);
    const auto has = [&](ImageRegionKind kind) {
        return std::any_of(image.regions.begin(), image.regions.end(), [&](const ImageRegion& r) { return r.kind == kind; });
    };
    QVERIFY(has(ImageRegionKind::Code));
    QVERIFY(has(ImageRegionKind::Data));
    // The formats keep their addresses in different tables, so each has its own set of regions
    // that must be found.
    if (body.startsWith("\x7f" "ELF")) {
        QVERIFY(has(ImageRegionKind::Relocations));
        QVERIFY(has(ImageRegionKind::FrameInfo));
        QVERIFY(has(ImageRegionKind::FrameIndex));
        QVERIFY(!image.fixedAddresses);   // position-independent, as Debian builds
    } else {
        QVERIFY(has(ImageRegionKind::RvaTable));
        QVERIFY(!image.addressWords.empty());   // from the base relocations
    }
}

void TestX86Delta::scanIsTheSameInAnyPieces_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("compiler output") << pairProgram(2);
    QTest::newRow("this program") << QCoreApplication::applicationFilePath();
    if (QFile::exists(mingwRuntime("win32")))
        QTest::newRow("mingw runtime DLL") << mingwRuntime("win32");
}

// Builder and updater scan the old body in other pieces (copies, and pieces of those): any range
// must give exactly the references of the whole scan that lie inside it, whether the scan goes on
// from where it stopped or starts afresh.
void TestX86Delta::scanIsTheSameInAnyPieces()
{
    QFETCH(QString, path);
    const QByteArray body = readFile(path);
    // Only looks at body, which therefore has to stay unchanged as long as the scanners are in
    // use.
    const ByteView view{body.constData(), body.size()};
    const ExecutableImage image = parseExecutableImage(view);
    QVERIFY(image.valid);
    ReferenceScan whole(image, view);
    const std::vector<ImageReference> all = allReferences(whole, 0, body.size());
    // A scan that found next to nothing would agree with itself in any pieces, so a fair number of
    // references is required first.
    QVERIFY2(all.size() > 100, qPrintable(QString::number(all.size())));
    // References come in ascending order and share no bytes; each can be replaced without touching
    // the next.
    for (size_t i = 1; i < all.size(); ++i)
        QVERIFY(all[i - 1].offset + all[i - 1].size <= all[i].offset);
    const bool forms[3] = {
        std::any_of(all.begin(), all.end(), [](const ImageReference& r) { return r.form == ReferenceForm::Absolute; }),
        std::any_of(all.begin(), all.end(), [](const ImageReference& r) { return r.form == ReferenceForm::Relative; }),
        std::any_of(all.begin(), all.end(), [](const ImageReference& r) { return r.form == ReferenceForm::Backward; })};
    QVERIFY(forms[0] && forms[1]);
    QCOMPARE(forms[2], bool(body.startsWith("\x7f" "ELF")));   // CIE pointers of .eh_frame

    // Serves all the rounds, so it must cope with ranges that jump back as well as forward,
    // whatever it remembers from the last one.
    ReferenceScan going(image, view);
    // A fixed start makes the ranges the same in each run, so a failure can be repeated.
    quint32 state = 35;
    const auto random = [&] {
        // A linear congruential generator that wraps at 32 bits. Its lowest bits repeat soonest,
        // so they are shifted out.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        const qint64 from = qint64(random() % quint32(body.size()));
        // Each third round takes 0 to 23 bytes, where the borders often cut a reference. The
        // others draw below 1, 2, 4 and so on up to 2^19, so long ranges and empty ones occur as
        // well.
        const qint64 length = round % 3 == 0 ? qint64(random() % 24) : qint64(random() % (1u << (round % 20)));
        const qint64 to = qMin<qint64>(body.size(), from + length);
        std::vector<ImageReference> expected;
        for (const ImageReference& reference : all) {
            // A reference that a border cuts belongs to neither side.
            if (reference.offset >= from && reference.offset + reference.size <= to)
                expected.push_back(reference);
        }
        ReferenceScan fresh(image, view);
        for (ReferenceScan* scan : {&going, &fresh}) {
            const std::vector<ImageReference> found = allReferences(*scan, from, to);
            // Checked before the loop, which indexes both lists by the size of one.
            QVERIFY2(found.size() == expected.size(),
                     qPrintable(QStringLiteral("[%1, %2): %3 against %4").arg(from).arg(to).arg(found.size()).arg(expected.size())));
            for (size_t i = 0; i < found.size(); ++i)
                QVERIFY(same(found[i], expected[i]));
        }
    }
}

void TestX86Delta::predictsReferences_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<int>("size");
    QTest::addColumn<quint64>("base");
    QTest::addColumn<quint64>("oldValue");
    QTest::addColumn<quint64>("prediction");
    // Below 0x1000 nothing moves, [0x1000, 0x5000) moves by +0x40, from 0x5000 on by -0x10.
    const auto absolute = int(ReferenceForm::Absolute), relative = int(ReferenceForm::Relative),
               backward = int(ReferenceForm::Backward);
    // An address below the first piece of the map stays as it is.
    QTest::newRow("absolute below the first piece") << absolute << 8 << quint64(0) << quint64(0x800) << quint64(0x800);
    QTest::newRow("absolute in a piece") << absolute << 8 << quint64(0) << quint64(0x1234) << quint64(0x1274);
    QTest::newRow("absolute in the last piece") << absolute << 4 << quint64(0) << quint64(0x9000) << quint64(0x8ff0);
    // The target is 0x2000 + 0x4000 = 0x6000 and moves by -0x10, the base moves by +0x40, so the
    // distance shrinks by 0x50.
    QTest::newRow("call forward across pieces")
        << relative << 4 << quint64(0x2000) << quint64(0x4000) << quint64(0x4000 - 0x50);
    // The old value must be read as a negative 32-bit number: 0x6000 - 0x5800 = 0x800, which
    // stays. The base moves by -0x10, so the distance becomes -0x57f0.
    QTest::newRow("call backward, negative")
        << relative << 4 << quint64(0x6000) << quint64(quint32(-0x5800)) << quint64(-(0x5800 - 0x10));
    // Base 0x1100 and target 0x1300 move together, so the distance stays.
    QTest::newRow("relative within one piece") << relative << 4 << quint64(0x1100) << quint64(0x200) << quint64(0x200);
    // Counts back from the base: 0x5100 - 0x4200 = 0xf00 stays, the base moves by -0x10, and so
    // does the value.
    QTest::newRow("CIE pointer, backward") << backward << 4 << quint64(0x5100) << quint64(0x4200) << quint64(0x4200 - 0x10);
}

void TestX86Delta::predictsReferences()
{
    QFETCH(int, form);
    QFETCH(int, size);
    QFETCH(quint64, base);
    QFETCH(quint64, oldValue);
    QFETCH(quint64, prediction);
    // Each pair is an old start and its new address. A piece reaches to the next start, the last
    // one to the end of the address space.
    const AddressMap map({{0x1000, 0x1040}, {0x5000, 0x4ff0}});
    const ImageReference reference{0, size, ReferenceForm(form), base};
    // For a field of four bytes only the low 32 bits are ever written, so the upper half of a
    // negative prediction does not matter.
    const quint64 mask = size == 4 ? 0xffffffffu : ~quint64(0);
    QCOMPARE(predictReference(reference, oldValue, map) & mask, prediction & mask);
}

void TestX86Delta::roundTripOnRealPairs_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("newBody");
    // How small the x86-64 delta must be beside the suffix-array delta of the same pair.
    QTest::addColumn<double>("largestShare");
    // Real references moved by a compiler: most of the differences go.
    QTest::newRow("two builds by the compiler") << readFile(pairProgram(1)) << readFile(pairProgram(2)) << 0.7;
    // rebuiltProgram moves words that are no references: what is left is the runs' gain.
    const QByteArray self = readFile(QCoreApplication::applicationFilePath());
    QTest::newRow("this program, code inserted") << self << rebuiltProgram(self) << 0.9;
    const QByteArray system = systemProgram();
    QTest::newRow("system program, code inserted") << system << rebuiltProgram(system) << 0.9;
    // With nothing moved there is nothing to gain, but the x86-64 delta may not be larger either.
    QTest::newRow("unchanged") << self << self << 1.0;
    if (QFile::exists(mingwRuntime("posix")) && QFile::exists(mingwRuntime("win32")))
        QTest::newRow("mingw runtime DLL, two thread models")
            << readFile(mingwRuntime("win32")) << readFile(mingwRuntime("posix")) << 0.9;
}

void TestX86Delta::roundTripOnRealPairs()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, newBody);
    QFETCH(double, largestShare);
    // Both must be images the parser knows, or the row would not test references at all.
    QVERIFY(looksLikeX86Image(oldBody) && looksLikeX86Image(newBody));
    QByteArray delta, suffixDelta;
    QString error;
    QVERIFY2(makeX86Delta(oldBody, newBody, &delta, &error), qPrintable(error));
    QVERIFY2(makeSuffixDelta(oldBody, newBody, &suffixDelta, &error), qPrintable(error));
    QByteArray body;
    QVERIFY2(rebuild(oldBody, delta, newBody.size(), &body, &error), qPrintable(error));
    QVERIFY(body == newBody);
    qInfo("x86-64 delta %d bytes, suffix-array delta %d bytes", delta.size(), suffixDelta.size());
    // With a share of 0.7 and a suffix-array delta of 1000 bytes, 700 are the most allowed.
    QVERIFY2(delta.size() <= largestShare * suffixDelta.size(),
             qPrintable(QStringLiteral("%1 bytes against %2").arg(delta.size()).arg(suffixDelta.size())));
}

// A body of several stretches and tasks: the same delta on one thread and on four.
void TestX86Delta::sameBytesForAnyThreadCount()
{
    const QByteArray oldBody = readFile(QCoreApplication::applicationFilePath());
    // Above 4 MiB; a smaller program would leave the threads nothing to divide and prove little.
    QVERIFY2(oldBody.size() > (4 << 20), "this program spans several stretches");
    const QByteArray newBody = rebuiltProgram(oldBody);
    QByteArray one, four;
    QString error;
    // The last argument is the number of threads.
    QVERIFY2(makeX86Delta(oldBody, newBody, &one, &error, 1), qPrintable(error));
    QVERIFY2(makeX86Delta(oldBody, newBody, &four, &error, 4), qPrintable(error));
    QVERIFY(one == four);
}

// The layout as documented, on a body that is no image (so no reference is predicted): the map
// moves nothing there; copies with differences in runs, extra bytes, moves back and forth.
void TestX86Delta::handMadeContainer()
{
    const QByteArray oldBody("0123456789");
    // From 2: "234" with the second byte +1 is "244", then "xy", back to 2: "23".
    const QByteArray control = numbers({0, 0, zigzag(2), 3, 2, zigzag(-3), 2, 0, 0});
    // Runs alternate between a count of unchanged bytes and a count of literal differences with
    // their values: one unchanged, one of +1, three unchanged, none. Together they cover the 3 + 2
    // copied bytes across the triples.
    const QByteArray runs = numbers({1, 1}) + QByteArray(1, '\x01') + numbers({3, 0});
    // A map with one piece, from 0x1000 on by +0x40, to show that it is read and yet changes
    // nothing here.
    const QByteArray delta = container(10, 7, numbers({0x1000, zigzag(0x40)}), control, runs, "xy");
    QByteArray body;
    QString error;
    QVERIFY2(rebuild(oldBody, delta, 7, &body, &error), qPrintable(error));
    QCOMPARE(body, QByteArray("244xy23"));
}

void TestX86Delta::corruptContainerRefused_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("delta");
    QTest::addColumn<qint64>("size");
    const QByteArray oldBody = readFile(pairProgram(1));
    const QByteArray newBody = readFile(pairProgram(2));
    QByteArray good;
    QString error;
    QVERIFY(makeX86Delta(oldBody, newBody, &good, &error));
    const qint64 size = newBody.size();
    QByteArray body;
    // The rows below mean something only if the delta they damage is a good one.
    QVERIFY2(rebuild(oldBody, good, size, &body, &error) && body == newBody, "the undamaged delta applies");
    // Changes one number of the header in a copy; good stays as it is for the next row.
    const auto withField = [&](int offset, quint64 value) {
        QByteArray bytes = good;
        qToLittleEndian<quint64>(value, bytes.data() + offset);
        return bytes;
    };
    const quint64 mapLength = qFromLittleEndian<quint64>(good.constData() + 24);
    QTest::newRow("empty") << oldBody << QByteArray() << size;
    // Exactly the 56 bytes of the header and none of the frames it announces.
    QTest::newRow("header only") << oldBody << good.left(56) << size;
    QTest::newRow("cut short") << oldBody << good.left(good.size() - 1) << size;
    QTest::newRow("byte after the streams") << oldBody << good + 'x' << size;
    QTest::newRow("other magic") << oldBody << QByteArray("KVX86DF2") + good.mid(8) << size;
    QTest::newRow("suffix-array delta's magic") << oldBody << QByteArray("KVSADIF1") + good.mid(8) << size;
    QTest::newRow("other old size") << oldBody << withField(8, quint64(oldBody.size()) + 1) << size;
    QTest::newRow("other new size") << oldBody << withField(16, quint64(size) - 1) << size;
    QTest::newRow("catalogue size differs") << oldBody << good << size + 1;
    QTest::newRow("negative catalogue size") << oldBody << good << qint64(-1);
    QTest::newRow("map length beyond the delta") << oldBody << withField(24, ~quint64(0)) << size;
    // Moves the border between the map's frame and the next one, so both are wrong although the
    // total still fits the file.
    QTest::newRow("map length one more") << oldBody << withField(24, mapLength + 1) << size;
    QTest::newRow("map length one less") << oldBody << withField(24, mapLength - 1) << size;
    QTest::newRow("extra length huge") << oldBody << withField(48, quint64(1) << 63) << size;
    QByteArray flipped = good;
    flipped[flipped.size() - 3] = char(flipped[flipped.size() - 3] ^ 0xff);   // the extra stream's checksum
    QTest::newRow("damaged stream") << oldBody << flipped << size;

    // Hand-made containers for a 10-byte old body and a 4-byte new one.
    const qint64 four = 4;
    const QByteArray ten("0123456789");
    const QByteArray noMap;
    const QByteArray copyAll = numbers({4, 0, 0});
    // One run of four unchanged bytes with no literals after it.
    const QByteArray zeros = numbers({4, 0});
    const auto hand = [&](const QByteArray& map, const QByteArray& control, const QByteArray& runs, const QByteArray& extra) {
        return container(10, 4, map, control, runs, extra);
    };
    // Shows that an empty map, one copy and one run are accepted, so that each row fails only for
    // what it changes.
    QVERIFY2(rebuild(ten, hand(noMap, copyAll, zeros, {}), four, &body, &error) && body == "0123",
             "the hand-made containers are sound but for what each row breaks");
    // Pieces store their start as the distance from the one before. The second distance is 0, so
    // two pieces would start at 0x2000.
    QTest::newRow("map not ascending") << ten << hand(numbers({0x2000, 0, 0, 0}), copyAll, zeros, {}) << four;
    // One piece at 0 and 2^20 more, each one address further: ascending and well-formed, so only
    // their number can be refused.
    QByteArray tooManyPieces = numbers({0, 0});
    for (int i = 0; i < (1 << 20); ++i)
        tooManyPieces += numbers({1, 0});
    QTest::newRow("map of too many pieces") << ten << hand(tooManyPieces, copyAll, zeros, {}) << four;
    // A start without the move that belongs to it.
    QTest::newRow("map piece cut short") << ten << hand(numbers({0x2000}), copyAll, zeros, {}) << four;
    // Ten bytes of seven bits already hold any 64-bit number, so an eleventh is refused whatever
    // its value.
    QTest::newRow("number of eleven bytes") << ten << hand(noMap, QByteArray(10, '\x80') + '\x01' + numbers({0, 0}), zeros, {})
                                             << four;
    // Nine bytes carry 63 bits, which leaves one for the tenth; a 2 there would be bit 64.
    QTest::newRow("number beyond 64 bits") << ten << hand(noMap, QByteArray(9, '\x84') + '\x02' + numbers({0, 0}), zeros, {})
                                            << four;
    QTest::newRow("copy beyond the old body") << ten << hand(noMap, numbers({0, 0, zigzag(8), 4, 0, 0}), zeros, {}) << four;
    QTest::newRow("move before the start") << ten << hand(noMap, numbers({2, 0, zigzag(-3), 2, 0, 0}), zeros, {}) << four;
    QTest::newRow("move beyond the end") << ten << hand(noMap, numbers({2, 0, zigzag(9), 2, 0, 0}), zeros, {}) << four;
    // All ones decodes to -2^63, the move that cannot be negated.
    QTest::newRow("most negative move") << ten << hand(noMap, numbers({4, 0, ~quint64(0)}), zeros, {}) << four;
    // The runs cover two of the four bytes to copy; the extra "ab" brings the total to 4, so the
    // sizes alone look right.
    QTest::newRow("copy beyond the copies") << ten << hand(noMap, numbers({4, 0, 0}), numbers({2, 0}), "ab") << four;
    QTest::newRow("extra beyond the extra stream") << ten << hand(noMap, numbers({2, 2, 0}), numbers({2, 0}), {}) << four;
    QTest::newRow("empty triple after the first") << ten << hand(noMap, copyAll + numbers({0, 0, 1}), zeros, {}) << four;
    // The last triple has two of its three numbers.
    QTest::newRow("triple cut short") << ten << hand(noMap, copyAll + numbers({1, 0}), zeros, {}) << four;
    QTest::newRow("triples short of the body") << ten << hand(noMap, numbers({2, 0, 0}), numbers({2, 0}), "ab") << four;
    // A run of nothing and nothing would bring the reader no further, so it is not allowed, even
    // though the runs after it fit.
    QTest::newRow("empty run") << ten << hand(noMap, copyAll, numbers({0, 0, 4, 0}), {}) << four;
    QTest::newRow("run beyond the copies") << ten << hand(noMap, copyAll, numbers({5, 0}), {}) << four;
    // All four copied bytes are covered by the first run; what is left in the stream must be
    // refused, not ignored.
    QTest::newRow("runs left over") << ten << hand(noMap, copyAll, zeros + numbers({1, 0}), {}) << four;
    // Four literals are announced and two are there.
    QTest::newRow("literal run cut short") << ten << hand(noMap, copyAll, numbers({0, 4}) + "ab", {}) << four;
    QTest::newRow("extra stream longer than the body") << ten << hand(noMap, numbers({0, 4, 0}), {}, "abcde") << four;
    QTest::newRow("old body of another size") << QByteArray("012345678") << hand(noMap, copyAll, zeros, {}) << four;
}

void TestX86Delta::corruptContainerRefused()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, delta);
    QFETCH(qint64, size);
    QByteArray body;
    QString error;
    QVERIFY(!rebuild(oldBody, delta, size, &body, &error));
    // The caller needs a reason for each refusal, not just false.
    QVERIFY(!error.isEmpty());
}

void TestX86Delta::sinkFailureStops()
{
    const QByteArray oldBody = readFile(pairProgram(1));
    const QByteArray newBody = readFile(pairProgram(2));
    QByteArray delta;
    QString error;
    QVERIFY(makeX86Delta(oldBody, newBody, &delta, &error));
    int calls = 0;
    const bool ok = applyX86Delta(ByteView{oldBody.constData(), oldBody.size()}, ByteView{delta.constData(), delta.size()},
                                  newBody.size(),
                                  [&](const char*, qint64, QString* sinkError) {
                                      ++calls;
                                      *sinkError = QStringLiteral("disk full");
                                      return false;
                                  },
                                  &error);
    QVERIFY(!ok);
    // Refused at the first piece, the sink must not be called again.
    QCOMPARE(calls, 1);
    QCOMPARE(error, QStringLiteral("disk full"));
}

// Rebuilding a large body holds the streams' windows, the map, a bit per 8 bytes of the old body
// and its restart points, not the body.
void TestX86Delta::rebuildHoldsLittleMemory()
{
    if (builtWithAddressSanitizer())
        QSKIP("resident memory means little under AddressSanitizer");
    const QByteArray program = readFile(QCoreApplication::applicationFilePath());
    QByteArray oldBody = program;
    // Mixes noise with a program piece, a megabyte of each, until there are 64 MiB. The seed
    // differs each time so the noise does not repeat, and the real program in front keeps the
    // headers readable.
    for (int copy = 0; oldBody.size() < (64 << 20); ++copy)
        oldBody += noise(1 << 20, quint32(copy)) + program.left(1 << 20);
    const QByteArray newBody = rebuiltProgram(oldBody);
    QByteArray delta;
    QString error;
    QVERIFY2(makeX86Delta(oldBody, newBody, &delta, &error, 4), qPrintable(error));
    qint64 rebuilt = 0;
    // Created after the delta is built, so that the builder's memory is not taken for the
    // rebuild's.
    const PeakMemory memory;
    if (!memory.available())
        QSKIP("no peak resident size on this system");
    QVERIFY2(applyX86Delta(ByteView{oldBody.constData(), oldBody.size()}, ByteView{delta.constData(), delta.size()},
                           newBody.size(),
                           [&](const char* data, qint64 size, QString*) {
                               // Compares each piece in place: collecting the output would itself
                               // take more memory than the limit below allows.
                               if (memcmp(data, newBody.constData() + rebuilt, size_t(size)) != 0)
                                   return false;
                               rebuilt += size;
                               return true;
                           },
                           &error),
             qPrintable(error));
    // The sink only sees what it is given, so the total must be checked as well.
    QCOMPARE(rebuilt, qint64(newBody.size()));
    // 48 MB is less than the body of at least 64, so a rebuild that kept a whole copy would go
    // over it.
    QVERIFY2(memory.riseKilobytes() < 48 * 1024,
             qPrintable(QStringLiteral("%1 KB for a body of %2 MB").arg(memory.riseKilobytes()).arg(newBody.size() >> 20)));
}

QTEST_GUILESS_MAIN(TestX86Delta)
#include "tst_x86delta.moc"
