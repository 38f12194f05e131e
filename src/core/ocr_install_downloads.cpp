/*
 * Fetches one artifact of the OCR runtime and returns its path once size and SHA-256 match the
 * pinned values. _download_artifact goes through the URLs in order and takes one of two routes: a
 * plain stream into the target, or, for an .exe offered in a .nupkg, a package download and the
 * extraction of one member into the staging folder. Both routes use stream_attempt, which leaves a
 * `.part` file from which a later attempt can resume. The zip helpers read the directory first,
 * then extract, and report broken bytes as DamagedArchive. Failures travel as exceptions: a
 * cancellation ends the search, other errors lead to the next attempt.
 */
#include "core/ocr_install_manager.h"

#include "core/log.h"
#include "net/https_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <zlib.h>

#include <algorithm>
#include <cstdio>

// Verified downloads of the OCR runtime's artifacts: every byte comes over HTTPS, every body is
// capped at its pinned size, and nothing is answered before its size and SHA-256 match.
namespace velmoran {

namespace {

const Logger ocr_install_downloads_log(QStringLiteral("core.ocr_install_manager"));

const QString CANCEL_MESSAGE = QStringLiteral("OCR installation was cancelled.");
const QString EXCEEDED_PINNED = QStringLiteral("OCR download exceeded its pinned size.");
const QString EXCEEDED_PACKAGE_CAP = QStringLiteral("Chocolatey package exceeded its size cap.");
const QString INVALID_RANGE = QStringLiteral("Invalid OCR range response.");
const QString NUPKG_NAME = QStringLiteral("tesseract.nupkg");
const QString NUPKG_INSTALLER_NAME = QStringLiteral("nupkg-installer.exe");

// stream_attempt copies the redirect count and both timeouts into its request. ATTEMPTS_PER_URL
// drives the inner loop of _download_artifact, so a spec with three URLs gets at most six
// attempts.
constexpr int MAX_REDIRECTS = 5;
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};
constexpr std::chrono::milliseconds READ_TIMEOUT{45000};
constexpr int ATTEMPTS_PER_URL = 2;
// The piece size for writing a body, for reading the archive and for the inflate output buffer, so
// memory use does not grow with the size of the file.
constexpr qint64 CHUNK_SIZE = 262144;
// Room above the pinned installer size that its package may take: an installer of 20000000 bytes
// allows a package of 22000000.
constexpr qint64 NUPKG_EXTRA_BYTES = 2000000;
// read_zip_directory holds both limits against what the archive declares, before any member is
// extracted.
constexpr int NUPKG_MAX_MEMBERS = 100;
constexpr qint64 NUPKG_MAX_UNCOMPRESSED = 30000000;

// A single attempt may not take longer than its bytes need at a very slow line; the partial file
// stays, so the next attempt resumes where this one stopped.
constexpr qint64 DEADLINE_FLOOR_BYTES_PER_SECOND = 32768;
constexpr qint64 DEADLINE_BASE_SECONDS = 120;

// The time grows with the bytes still missing: 3276800 bytes give 3276800 / 32768 = 100 seconds on
// top of the base 120, so 220000 ms. The division drops a remainder, and a negative count is taken
// as 0 so that it cannot shorten the base.
std::chrono::milliseconds attempt_deadline(qint64 bytes)
{
    const qint64 seconds = DEADLINE_BASE_SECONDS + std::max<qint64>(bytes, 0) / DEADLINE_FLOOR_BYTES_PER_SECOND;
    return std::chrono::milliseconds(seconds * 1000);
}

bool is_https(const QString& url)
{
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

bool is_symlink(const QString& path)
{
    return QFileInfo(path).isSymLink();
}

// Size of a regular file that is not a link, or 0.
qint64 regular_file_size(const QString& path)
{
    // isFile() follows a link and would accept one that points to a regular file, so the link test
    // has to be made separately.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return 0;
    return info.size();
}

// exists() follows links and is false for a dangling one, hence the extra link test. A failed
// removal is not reported here; the caller meets it at its next open or rename.
void remove_entry(const QString& path)
{
    // QFile::remove deletes a link itself, never its target.
    if (QFileInfo(path).isSymLink() || QFileInfo::exists(path))
        QFile::remove(path);
}

// On POSIX the rename replaces an existing target in one step, so a reader sees either the old
// file or the complete new one. Both paths must be on the same file system, which holds for a
// `.part` file beside its target.
void replace_file(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw IoError(QStringLiteral("Could not move %1 to %2.").arg(from, to));
}

// known_size changes what limit means: with true the body must end at exactly limit bytes, with
// false limit is just a ceiling and the response's own length, if declared, is what gets checked.
struct AttemptSpec {
    QString url;
    QString target;
    qint64 limit = 0;     // the pinned size, or the most an undeclared-size file may have
    bool known_size = true;
};

// One streamed attempt into `<target>.part`, moved over the target when complete.
QString stream_attempt(const net::HttpsClientOptions& client_options, const AttemptSpec& spec,
                       const OCRProgressCallback& progress, const OCRCancelCallback& cancel)
{
    // Refused before any folder is made or any file touched.
    if (!is_https(spec.url))
        throw OCRInstallError(QStringLiteral("Only HTTPS OCR sources are allowed."));
    const QString partial = spec.target + QStringLiteral(".part");
    const QString file_name = QFileInfo(spec.target).fileName();
    if (!QDir().mkpath(QFileInfo(spec.target).absolutePath()))
        throw IoError(QStringLiteral("Could not create %1.").arg(QFileInfo(spec.target).absolutePath()));

    // Opening the partial path for writing would follow a link and change the file it points to,
    // so a link is removed and the download starts from nothing.
    if (is_symlink(partial))
        remove_entry(partial);
    // held is the number of bytes already on disk that this attempt builds on. The callbacks
    // capture it by reference and set it to 0 when the old bytes are discarded, so later sums and
    // the 416 branch see the current value.
    qint64 held = regular_file_size(partial);
    if (held > spec.limit) {
        // More than the file can hold: nothing in it can be trusted.
        remove_entry(partial);
        held = 0;
    } else if (spec.known_size && held > 0 && held == spec.limit) {
        // Complete already: asking for "bytes=<size>-" would only ever be answered 416. The caller
        // verifies the file and deletes it on a mismatch, so the next attempt starts from 0.
        replace_file(partial, spec.target);
        return spec.target;
    }

    net::HttpsRequest request;
    request.url = spec.url;
    if (held > 0)
        request.range_from = held;
    request.connect_timeout = CONNECT_TIMEOUT;
    request.read_timeout = READ_TIMEOUT;
    // The deadline covers the missing bytes alone: with a limit of 5000000 and 4000000 held, time
    // is granted for 1000000.
    request.deadline = attempt_deadline(spec.limit - held);
    request.max_redirects = MAX_REDIRECTS;
    request.cancelled = [&cancel] { return ocr_install::_cancelled(cancel); };

    QFile file(partial);
    qint64 received = 0;
    // For a pinned file this stays at the limit; for an undeclared-size file on_head replaces it
    // once the response has named its length.
    qint64 expected_total = spec.limit;
    bool length_declared = false;

    // Judges the response before any of its body is stored: the redirect chain first, then the
    // range, then the declared length, with the file opened last. A refusal leaves the partial
    // file as it was, except when the server did not honour the range and the old bytes were
    // already dropped.
    const auto on_head = [&](const net::HttpsResponseHead& head) {
        if (spec.known_size)
            ocr_install_downloads_log.info(QStringLiteral("OCR download response: url=%1 status=%2 final_url=%3")
                            .arg(spec.url, QString::number(head.status), head.url));
        for (const net::RedirectHop& hop : head.history)
            if (!is_https(hop.url))
                throw OCRInstallError(QStringLiteral("An OCR download redirected through non-HTTPS."));
        if (!is_https(head.url))
            throw OCRInstallError(QStringLiteral("An OCR download redirected to non-HTTPS."));

        bool append = false;
        if (held > 0 && head.status == 206) {
            // With 1000 bytes held, "bytes 1000-4999/5000" is accepted and "bytes 0-4999/5000" is
            // refused. Appending a range that starts elsewhere would leave a gap or an overlap in
            // the file.
            const QByteArray expected = "bytes " + QByteArray::number(held) + '-';
            const auto range = head.headers.value("Content-Range");
            if (!range || !range->startsWith(expected))
                throw OCRInstallError(INVALID_RANGE);
            append = true;
        } else if (held > 0) {
            // The server ignored the range and sends the whole file.
            remove_entry(partial);
            held = 0;
        }

        // For a partial response the length counts the remaining bytes, so held is added before
        // comparing: 1000 held and a length of 4000 make a file of 5000. After a discarded partial
        // file held is 0 and the length stands alone.
        const std::optional<qint64> length = head.content_length();
        if (spec.known_size) {
            if (length && *length + held > spec.limit)
                throw OCRInstallError(EXCEEDED_PINNED);
        } else {
            length_declared = length.has_value();
            expected_total = length ? held + *length : spec.limit;
            if (expected_total > spec.limit)
                throw OCRInstallError(EXCEEDED_PACKAGE_CAP);
        }

        // Counting starts at the resumed position, so the cap, the progress figures and the final
        // size check all speak of the whole file and not of this response.
        received = held;
        const QIODevice::OpenMode mode = append ? QIODevice::WriteOnly | QIODevice::Append
                                                : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!file.open(mode))
            throw IoError(QStringLiteral("Could not open %1 for writing: %2").arg(partial, file.errorString()));
    };

    const auto on_body = [&](QByteArrayView piece) {
        // The client hands over pieces smaller than a chunk; a larger one is still written in chunks.
        for (qsizetype at = 0; at < piece.size(); at += CHUNK_SIZE) {
            const QByteArrayView chunk = piece.sliced(at, std::min<qsizetype>(CHUNK_SIZE, piece.size() - at));
            if (ocr_install::_cancelled(cancel))
                throw OCRInstallCancelled(CANCEL_MESSAGE);
            received += chunk.size();
            // Tested before the write, so the partial file does not grow past the limit even when
            // the server sends more than it declared.
            if (received > spec.limit)
                throw OCRInstallError(spec.known_size ? EXCEEDED_PINNED : EXCEEDED_PACKAGE_CAP);
            if (file.write(chunk.data(), chunk.size()) != chunk.size())
                throw IoError(QStringLiteral("Could not write %1: %2").arg(partial, file.errorString()));
            if (progress)
                progress(QStringLiteral("downloading"), received, spec.known_size ? spec.limit : expected_total,
                         file_name);
        }
    };

    try {
        const net::HttpsClient client(client_options);
        client.send(request, on_head, on_body);
    } catch (const net::HttpsError& error) {
        // The client's error kinds become this module's exceptions because _download_artifact
        // tells them apart: OCRInstallCancelled stops everything, the others are logged and
        // followed by another attempt.
        switch (error.kind()) {
        case net::HttpsErrorKind::Cancelled:
            throw OCRInstallCancelled(CANCEL_MESSAGE);
        case net::HttpsErrorKind::InsecureUrl:
            throw OCRInstallError(QStringLiteral("Only HTTPS OCR sources are allowed."));
        case net::HttpsErrorKind::InsecureRedirect:
            // Refused before the plain address was asked; the hop would have been the next address.
            throw OCRInstallError(QStringLiteral("An OCR download redirected to non-HTTPS."));
        case net::HttpsErrorKind::HttpStatus:
            if (error.status() == 416 && held > 0) {
                // The server has nothing past what we hold: the partial file can never be resumed.
                file.close();
                remove_entry(partial);
            }
            throw OCRInstallError(error.message());
        default:
            throw OCRInstallError(error.message());
        }
    }
    // The file is opened at the end of on_head, so a closed file here means that no response head
    // was accepted and there is nothing to move over the target.
    if (!file.isOpen())
        throw OCRInstallError(QStringLiteral("OCR download size mismatch (0/%1).").arg(expected_total));
    // Flushing explicitly brings a late write error, such as a full disk, to light before the file
    // is renamed to its final name.
    if (!file.flush())
        throw IoError(QStringLiteral("Could not write %1: %2").arg(partial, file.errorString()));
    file.close();

    // A short body is refused and its partial file stays for the next attempt to resume. An
    // undeclared-size response without a length has nothing to be compared with, so its end is
    // taken as given.
    const qint64 wanted = spec.known_size ? spec.limit : expected_total;
    if ((spec.known_size || length_declared) && received != wanted)
        throw OCRInstallError(QStringLiteral("OCR download size mismatch (%1/%2).").arg(received).arg(wanted));
    replace_file(partial, spec.target);
    return spec.target;
}

// --- The community package: a zip archive read just far enough to take out one member ---------

// A package whose bytes do not form the archive they claim to: it is fetched again next time.
class DamagedArchive : public Error {
public:
    using Error::Error;
};

// One entry of the central directory. extract_member relies on the sizes, method, flags and CRC
// given here and takes no more than the two variable lengths from the local header.
struct ZipMember {
    QString name;
    quint16 method = 0;
    quint16 flags = 0;
    quint32 crc = 0;
    qint64 compressed_size = 0;
    qint64 uncompressed_size = 0;
    quint32 external_attributes = 0;
    qint64 local_header_offset = 0;
};

// Reads a little-endian value byte by byte, so neither alignment nor the machine's byte order
// matters: the bytes 34 12 give 0x1234. The range check lives here, which lets the directory
// parser walk short or broken data and end in an exception.
quint16 le16(const QByteArray& bytes, qsizetype at)
{
    if (at < 0 || at + 2 > bytes.size())
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const QByteArray& bytes, qsizetype at)
{
    return quint32(le16(bytes, at)) | (quint32(le16(bytes, at + 2)) << 16);
}

// Returns exactly the requested length or throws; callers can index into the result up to that
// length without a further test.
QByteArray read_at(QFile& file, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0 || offset + length > file.size() || !file.seek(offset))
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
    QByteArray bytes = file.read(length);
    if (bytes.size() != length)
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
    return bytes;
}

// The central directory. Counts are checked against the limits before any member is listed.
std::vector<ZipMember> read_zip_directory(QFile& file)
{
    const qint64 size = file.size();
    // The end record has 22 fixed bytes and a comment of up to 65535, so the last 65557 bytes are
    // enough to find it. The search runs backwards and takes the match nearest the end; a file
    // under 22 bytes does not enter the loop and is reported as damaged.
    const qint64 tail_length = std::min<qint64>(size, 22 + 65535);
    const QByteArray tail = read_at(file, size - tail_length, tail_length);
    qsizetype end = -1;
    for (qsizetype at = tail.size() - 22; at >= 0; --at) {
        if (le32(tail, at) == 0x06054b50u) {
            end = at;
            break;
        }
    }
    if (end < 0)
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
    const quint16 count = le16(tail, end + 10);
    const quint32 directory_size = le32(tail, end + 12);
    const quint32 directory_offset = le32(tail, end + 16);
    // Checked before the directory is read, so an overlong list costs neither memory nor parsing.
    if (count > NUPKG_MAX_MEMBERS)
        throw OCRInstallError(QStringLiteral("Chocolatey package exceeded safe limits."));
    if (count == 0xFFFF || directory_offset == 0xFFFFFFFFu)
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));

    const QByteArray directory = read_at(file, directory_offset, directory_size);
    std::vector<ZipMember> members;
    qsizetype at = 0;
    qint64 total = 0;
    for (int index = 0; index < count; ++index) {
        if (le32(directory, at) != 0x02014b50u)
            throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
        ZipMember member;
        member.flags = le16(directory, at + 8);
        member.method = le16(directory, at + 10);
        member.crc = le32(directory, at + 16);
        member.compressed_size = le32(directory, at + 20);
        member.uncompressed_size = le32(directory, at + 24);
        const quint16 name_length = le16(directory, at + 28);
        const quint16 extra_length = le16(directory, at + 30);
        const quint16 comment_length = le16(directory, at + 32);
        member.external_attributes = le32(directory, at + 38);
        member.local_header_offset = le32(directory, at + 42);
        // mid() silently shortens a range that runs past the end, so without this check a cut-off
        // name would be taken for a complete one.
        if (at + 46 + name_length > directory.size())
            throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
        const QByteArray raw_name = directory.mid(at + 46, name_length);
        // Bit 11: UTF-8 names; others are CP437, whose ASCII part is all a safe name needs.
        member.name = (member.flags & 0x0800) ? QString::fromUtf8(raw_name) : QString::fromLatin1(raw_name);
        total += member.uncompressed_size;
        members.push_back(member);
        // Each entry has 46 fixed bytes followed by name, extra field and comment. With lengths
        // 20, 8 and 0 the next entry starts 74 bytes further on, where its signature is checked
        // again.
        at += 46 + name_length + extra_length + comment_length;
    }
    // The sum uses the declared sizes of all members, although one at most is extracted. Widened
    // to 64 bits, the sizes of the permitted number of members cannot overflow it.
    if (total > NUPKG_MAX_UNCOMPRESSED)
        throw OCRInstallError(QStringLiteral("Chocolatey package exceeded safe limits."));
    return members;
}

// Inflates one member into `target`, never writing more than `cap` bytes, and checks the result
// against the member's CRC-32: the archive's declared sizes are not trusted.
void extract_member(QFile& archive, const ZipMember& member, const QString& target, qint64 cap)
{
    const QByteArray local = read_at(archive, member.local_header_offset, 30);
    if (le32(local, 0) != 0x04034b50u)
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
    // The local header has name and extra lengths of its own, which may differ from those in the
    // central directory. For a header at 100 with lengths 20 and 8 the data starts at 100 + 30 +
    // 20 + 8 = 158.
    const qint64 data_offset = member.local_header_offset + 30 + le16(local, 26) + le16(local, 28);
    if (member.flags & 0x0001)
        throw DamagedArchive(QStringLiteral("The Chocolatey package holds an encrypted member."));
    if (member.method != 0 && member.method != 8)
        throw DamagedArchive(QStringLiteral("The Chocolatey package uses an unsupported compression method."));
    if (data_offset + member.compressed_size > archive.size() || !archive.seek(data_offset))
        throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IoError(QStringLiteral("Could not open %1 for writing: %2").arg(target, out.errorString()));

    const QString too_large = QStringLiteral("The Chocolatey package member is larger than declared.");
    quint32 crc = crc32(0L, Z_NULL, 0);
    qint64 written = 0;
    // Both compression methods deliver their bytes here, so the cap, the running CRC and the byte
    // count are kept in one place. The cap is tested before the write.
    const auto emit_bytes = [&](const char* data, qint64 length) {
        if (written + length > cap)
            throw DamagedArchive(too_large);
        if (out.write(data, length) != length)
            throw IoError(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(length));
        written += length;
    };

    qint64 remaining = member.compressed_size;
    if (member.method == 0) {
        while (remaining > 0) {
            const QByteArray chunk = archive.read(std::min(remaining, CHUNK_SIZE));
            if (chunk.isEmpty())
                throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
            emit_bytes(chunk.constData(), chunk.size());
            remaining -= chunk.size();
        }
    } else {
        z_stream stream{};
        // Negative window bits select raw deflate, the form zip members are stored in; a positive
        // value would make zlib expect its own header.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw Error(QStringLiteral("Could not start inflating the Chocolatey package."));
        // Ends the inflate state on every way out of this block, including the exceptions thrown
        // by emit_bytes and by the checks in the loop.
        struct Ender {
            z_stream* s;
            ~Ender() { inflateEnd(s); }
        } ender{&stream};
        QByteArray output(CHUNK_SIZE, Qt::Uninitialized);
        // Declared outside the loop because stream.next_in keeps pointing into it for as long as
        // unread input remains.
        QByteArray input;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                if (remaining <= 0)
                    throw DamagedArchive(QStringLiteral("The Chocolatey package member is truncated."));
                input = archive.read(std::min(remaining, CHUNK_SIZE));
                if (input.isEmpty())
                    throw DamagedArchive(QStringLiteral("The Chocolatey package is not a valid zip archive."));
                remaining -= input.size();
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                stream.avail_in = uInt(input.size());
            }
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = uInt(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                throw DamagedArchive(QStringLiteral("The Chocolatey package member could not be inflated."));
            // avail_out is what inflate left unused: with 200000 of 262144 bytes free, the first
            // 62144 are passed on.
            emit_bytes(output.constData(), output.size() - stream.avail_out);
        }
    }
    if (!out.flush())
        throw IoError(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
    out.close();
    // The cap doubles as the exact expected size, so a member that ends early is refused too. The
    // output file may hold partial data when this function throws; the caller deletes it.
    if (written != cap || crc != member.crc)
        throw DamagedArchive(QStringLiteral("The Chocolatey package member failed its CRC-32 check."));
}

} // namespace

// Callers must use the returned path and not assume the downloads folder: an installer taken from
// a package is returned from staging_dir. A file that already matches is returned without any
// request, and one that does not is removed before the first download.
QString OCRInstallManager::_download_artifact(const OCRArtifactSpec& spec, const QString& staging_dir,
                                              const OCRProgressCallback& progress,
                                              const OCRCancelCallback& cancel) const
{
    const QString target = QDir(_paths.ocr_downloads_dir).filePath(spec.filename);
    if (ocr_install::_matches_file(target, spec.size, spec.sha256))
        return target;
    remove_entry(target);

    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (spec.size <= 0 || !hex64.match(spec.sha256).hasMatch()) {
        // Nothing could ever verify: fail closed without asking anyone for the bytes.
        ocr_install_downloads_log.warning(QStringLiteral("OCR artifact %1 has no pinned size and digest").arg(spec.filename));
        throw OCRInstallError(QStringLiteral("All verified download sources failed for %1.").arg(spec.filename));
    }

    for (const QString& url : spec.urls) {
        for (int attempt = 1; attempt <= ATTEMPTS_PER_URL; ++attempt) {
            if (ocr_install::_cancelled(cancel))
                throw OCRInstallCancelled(CANCEL_MESSAGE);
            try {
                QString produced;
                // Decided for each URL, so one spec can list a direct installer and a package as
                // alternatives. Both results go through the same size and digest check below.
                if (url.endsWith(QLatin1String(".nupkg"), Qt::CaseInsensitive)
                    && spec.filename.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
                    produced = _download_nupkg_installer(url, spec, staging_dir, progress, cancel);
                else
                    produced = _stream_download(url, target, spec.size, progress, cancel);
                if (!ocr_install::_matches_file(produced, spec.size, spec.sha256)) {
                    // Deleting the mismatched file makes the next attempt fetch it from the first
                    // byte.
                    remove_entry(produced);
                    throw OCRInstallError(QStringLiteral("SHA-256 verification failed"));
                }
                ocr_install_downloads_log.info(QStringLiteral("OCR artifact verified from %1").arg(url));
                return produced;
            } catch (const OCRInstallCancelled&) {
                // This handler stands ahead of the general ones so that a cancellation reaches the
                // caller and is not logged as a failed source and tried again.
                throw;
            } catch (const Error& failure) {
                ocr_install_downloads_log.warning(QStringLiteral("OCR download source failed: %1 (attempt %2): %3")
                                   .arg(url)
                                   .arg(attempt)
                                   .arg(failure.message()));
            } catch (const std::exception& failure) {
                ocr_install_downloads_log.warning(QStringLiteral("OCR download source failed: %1 (attempt %2): %3")
                                   .arg(url)
                                   .arg(attempt)
                                   .arg(QString::fromLocal8Bit(failure.what())));
            }
        }
    }
    throw OCRInstallError(QStringLiteral("All verified download sources failed for %1.").arg(spec.filename));
}

QString OCRInstallManager::_download_tesseract_installer(const QString& staging_dir,
                                                         const OCRProgressCallback& progress,
                                                         const OCRCancelCallback& cancel) const
{
    return _download_artifact(OCRArtifactSpec::from_mapping(_manifest.tesseract_installer), staging_dir, progress,
                              cancel);
}

QString OCRInstallManager::_stream_download(const QString& url, const QString& target, qint64 expected_size,
                                            const OCRProgressCallback& progress,
                                            const OCRCancelCallback& cancel) const
{
    return stream_attempt(_https_options, {url, target, expected_size, true}, progress, cancel);
}

QString OCRInstallManager::_stream_download_unknown_size(const QString& url, const QString& target,
                                                         qint64 max_size, const OCRProgressCallback& progress,
                                                         const OCRCancelCallback& cancel) const
{
    return stream_attempt(_https_options, {url, target, max_size, false}, progress, cancel);
}

QString OCRInstallManager::_download_nupkg_installer(const QString& url, const OCRArtifactSpec& installer,
                                                     const QString& staging_dir,
                                                     const OCRProgressCallback& progress,
                                                     const OCRCancelCallback& cancel) const
{
    const QString package = QDir(_paths.ocr_downloads_dir).filePath(NUPKG_NAME);
    const QFileInfo package_info(package);
    // A package left by an earlier attempt is used again without a request. A link is replaced by
    // a fresh download.
    if (package_info.isSymLink() || !package_info.isFile()) {
        remove_entry(package);
        _stream_download_unknown_size(url, package, installer.size + NUPKG_EXTRA_BYTES, progress, cancel);
    }

    try {
        QFile archive(package);
        if (!archive.open(QIODevice::ReadOnly))
            throw IoError(QStringLiteral("Could not open %1: %2").arg(package, archive.errorString()));
        const std::vector<ZipMember> members = read_zip_directory(archive);
        const ZipMember* match = nullptr;
        int matches = 0;
        for (const ZipMember& member : members) {
            // Backslashes are turned into slashes first, so that the path check, the folder test
            // and the file name comparison all see the same form.
            const QString name = QString(member.name).replace(QLatin1Char('\\'), QLatin1Char('/'));
            // One refused name rejects the whole package, even when the installer itself is a
            // different member.
            if (!ocr_install::_is_safe_archive_member(name, member.external_attributes))
                throw OCRInstallError(QStringLiteral("Chocolatey package contained an unsafe path."));
            if (name.endsWith(QLatin1Char('/')))
                continue;
            // The last path component is compared without case, so "tools/Setup.EXE" matches
            // "setup.exe". Counting the matches instead of stopping at the first one exposes a
            // package with two candidates.
            if (name.section(QLatin1Char('/'), -1).compare(installer.filename, Qt::CaseInsensitive) == 0) {
                match = &member;
                ++matches;
            }
        }
        // The count is tested first, which keeps the null match of an empty search from being
        // read. match points into members, so that vector must stay unchanged until the extraction
        // is over.
        if (matches != 1 || match->uncompressed_size != installer.size)
            throw OCRInstallError(QStringLiteral("Chocolatey package did not contain the pinned installer."));
        if (!QDir().mkpath(staging_dir))
            throw IoError(QStringLiteral("Could not create %1.").arg(staging_dir));
        const QString target = QDir(staging_dir).filePath(NUPKG_INSTALLER_NAME);
        remove_entry(target);
        try {
            extract_member(archive, *match, target, installer.size);
        } catch (...) {
            remove_entry(target);
            throw;
        }
        return target;
    } catch (const DamagedArchive&) {
        // The archive object has been destroyed by the time a handler runs, so the package is
        // closed when it is deleted. Without the deletion the next attempt would open the same
        // damaged file again.
        remove_entry(package);
        throw;
    } catch (const IoError&) {
        remove_entry(package);
        throw;
    }
}

} // namespace velmoran
