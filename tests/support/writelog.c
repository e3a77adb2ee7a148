/*
 * writelog.c --
 *
 * Records every write a block device receives, for tests of what a power
 * cut can leave on a disk, and rebuilds the device as it stood at each
 * cache flush.  A loop device writes into a file and turns the cache
 * flushes of the file system on it (and its FUA writes) into fsync of
 * that file; when the file is served by this program, through FUSE, each
 * write and each fsync arrives here in the order the device completed
 * them.
 *
 *   writelog serve IMAGE LOG MOUNTPOINT
 *	Mounts on MOUNTPOINT a file system of one file, "image", whose
 *	reads and writes go to the file IMAGE, and appends to LOG each write
 *	(offset and data), each range zeroed or punched, and a flush marker
 *	for each fsync, before answering it.  Stays in the foreground until
 *	`fusermount -u MOUNTPOINT` ends it, so that its caller can tell when
 *	it has let go of IMAGE and LOG.  The log is written record by
 *	record, so that another process can read the flushes so far at any
 *	time.
 *
 *   writelog flushes LOG
 *	Prints the number of flush markers in LOG.
 *
 *   writelog replay LOG WORK
 *	Rebuilds the states of the device: WORK holds the device as it was
 *	when the log began (a copy of the image made before serving it).
 *	It applies the records in order, and at each flush marker that
 *	follows a change (and at the first) prints "state FIRST LAST": WORK
 *	now holds the device as of flush markers FIRST to LAST (counted from
 *	1; no write lies between them).  It then waits for a line on
 *	standard input (the caller has copied WORK) before it goes on.
 *	Writes after the last marker make a final state "state N+1 end".
 *	At the end of the log (or of standard input) it prints
 *	"done MARKERS RECORDS".
 *
 * Exit status 0, or 1 with a message on standard error.
 */

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { RECORD_WRITE = 1, RECORD_FLUSH = 2, RECORD_ZERO = 3 };

/* One entry of the log; a write's data follows its header. */
struct record {
    uint32_t kind;
    uint32_t reserved;
    uint64_t offset;
    uint64_t length;
};

static const char file_path[] = "/image";

/* The served image and the log, opened before the mount. */
static int image_fd = -1;
static int log_fd = -1;

static int fail(const char *what, const char *path)
{
    fprintf(stderr, "writelog: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

/* Appends one record and its data whole; a short write fails it. */
static int append_record(uint32_t kind, uint64_t offset, uint64_t length,
			 const void *data)
{
    struct record header = { kind, 0, offset, length };
    struct iovec parts[2] = {
	{ &header, sizeof header },
	{ (void *) data, kind == RECORD_WRITE ? length : 0 },
    };
    size_t total = parts[0].iov_len + parts[1].iov_len;
    ssize_t written = writev(log_fd, parts, 2);
    if (written < 0) {
	return -errno;
    }
    return (size_t) written == total ? 0 : -EIO;
}

static int serve_getattr(const char *path, struct stat *st,
			 struct fuse_file_info *fi)
{
    (void) fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
	st->st_mode = S_IFDIR | 0755;
	st->st_nlink = 2;
	return 0;
    }
    if (strcmp(path, file_path) != 0) {
	return -ENOENT;
    }
    struct stat image;
    if (fstat(image_fd, &image) < 0) {
	return -errno;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image.st_size;
    return 0;
}

static int serve_readdir(const char *path, void *buf, fuse_fill_dir_t fill,
			 off_t offset, struct fuse_file_info *fi,
			 enum fuse_readdir_flags flags)
{
    (void) offset; (void) fi; (void) flags;
    if (strcmp(path, "/") != 0) {
	return -ENOENT;
    }
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, file_path + 1, NULL, 0, 0);
    return 0;
}

static int serve_open(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, file_path) != 0) {
	return -ENOENT;
    }
    /* Every write comes here as the device issues it, none is held in
     * the kernel's cache of this file. */
    fi->direct_io = 1;
    return 0;
}

static int serve_read(const char *path, char *buf, size_t size, off_t offset,
		      struct fuse_file_info *fi)
{
    (void) path; (void) fi;
    size_t done = 0;
    while (done < size) {
	ssize_t got = pread(image_fd, buf + done, size - done, offset + done);
	if (got < 0) {
	    return -errno;
	}
	if (got == 0) {
	    break;
	}
	done += got;
    }
    return (int) done;
}

/* Logged before it is applied: the log never misses what the image has. */
static int serve_write(const char *path, const char *buf, size_t size,
		       off_t offset, struct fuse_file_info *fi)
{
    (void) path; (void) fi;
    int logged = append_record(RECORD_WRITE, offset, size, buf);
    if (logged < 0) {
	return logged;
    }
    size_t done = 0;
    while (done < size) {
	ssize_t put = pwrite(image_fd, buf + done, size - done, offset + done);
	if (put < 0) {
	    return -errno;
	}
	done += put;
    }
    return (int) size;
}

static int serve_fsync(const char *path, int datasync,
		       struct fuse_file_info *fi)
{
    (void) path; (void) datasync; (void) fi;
    return append_record(RECORD_FLUSH, 0, 0, NULL);
}

/* The loop device punches holes for discards and zeroes ranges. */
static int serve_fallocate(const char *path, int mode, off_t offset,
			   off_t length, struct fuse_file_info *fi)
{
    (void) path; (void) fi;
    if (!(mode & FALLOC_FL_KEEP_SIZE)) {
	return -EOPNOTSUPP;
    }
    int logged = append_record(RECORD_ZERO, offset, length, NULL);
    if (logged < 0) {
	return logged;
    }
    return fallocate(image_fd, mode, offset, length) < 0 ? -errno : 0;
}

static const struct fuse_operations operations = {
    .getattr = serve_getattr,
    .readdir = serve_readdir,
    .open = serve_open,
    .read = serve_read,
    .write = serve_write,
    .fsync = serve_fsync,
    .fallocate = serve_fallocate,
};

static int serve(const char *image, const char *log, const char *mountpoint)
{
    image_fd = open(image, O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
	return fail("cannot open", image);
    }
    log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
		  0600);
    if (log_fd < 0) {
	return fail("cannot create", log);
    }
    /* One thread: the log holds the requests in the order answered. */
    char *args[] = { "writelog", "-f", "-s", "-o", "fsname=writelog",
		     (char *) mountpoint, NULL };
    return fuse_main(6, args, &operations, NULL) == 0 ? 0 : 1;
}

/* Reads the next record header; 0 at the end of the log, -1 on a
 * truncated or unreadable one. */
static int next_record(FILE *log, struct record *header)
{
    size_t got = fread(header, 1, sizeof *header, log);
    if (got == 0 && feof(log)) {
	return 0;
    }
    if (got != sizeof *header || header->kind < RECORD_WRITE
	    || header->kind > RECORD_ZERO) {
	return -1;
    }
    return 1;
}

static FILE *open_log(const char *path)
{
    FILE *log = fopen(path, "rb");
    if (log == NULL) {
	fail("cannot open", path);
    }
    return log;
}

static int count_flushes(const char *path)
{
    FILE *log = open_log(path);
    if (log == NULL) {
	return 1;
    }
    struct record header;
    uint64_t flushes = 0;
    int status;
    while ((status = next_record(log, &header)) > 0) {
	if (header.kind == RECORD_FLUSH) {
	    flushes++;
	} else if (header.kind == RECORD_WRITE
		   && fseeko(log, (off_t) header.length, SEEK_CUR) < 0) {
	    status = -1;
	    break;
	}
    }
    /* A record being appended this instant is not one yet. */
    int broken = status < 0 && !feof(log);
    fclose(log);
    printf("%" PRIu64 "\n", flushes);
    return broken ? fail("cannot read", path) : 0;
}

/* Applies one write or zeroed range to the work file. */
static int apply(FILE *log, const struct record *header, int work,
		 char *buffer, size_t size)
{
    if (header->kind == RECORD_ZERO) {
	return fallocate(work, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
			 (off_t) header->offset, (off_t) header->length);
    }
    uint64_t done = 0;
    while (done < header->length) {
	size_t part = header->length - done < size
	    ? (size_t) (header->length - done) : size;
	if (fread(buffer, 1, part, log) != part) {
	    errno = EIO;
	    return -1;
	}
	if (pwrite(work, buffer, part, (off_t) (header->offset + done))
		!= (ssize_t) part) {
	    return -1;
	}
	done += part;
    }
    return 0;
}

/* Tells that the work file holds a state and waits, while it is copied,
 * for the line that lets the replay go on; false at the end of input. */
static int offer_state(uint64_t first, const char *last)
{
    char line[64];
    printf("state %" PRIu64 " %s\n", first, last);
    fflush(stdout);
    return fgets(line, sizeof line, stdin) != NULL;
}

static int offer_marker_state(uint64_t first, uint64_t last)
{
    char number[32];
    snprintf(number, sizeof number, "%" PRIu64, last);
    return offer_state(first, number);
}

static int replay(const char *path, const char *workPath)
{
    FILE *log = open_log(path);
    if (log == NULL) {
	return 1;
    }
    int work = open(workPath, O_WRONLY | O_CLOEXEC);
    if (work < 0) {
	return fail("cannot open", workPath);
    }
    size_t size = 1 << 20;
    char *buffer = malloc(size);
    /* first: the marker that began the state the work file holds, not yet
     * offered (0: none); changed: a write since the last state began (the
     * image as the log began counts as one). */
    uint64_t markers = 0, records = 0, first = 0;
    int changed = 1, going = 1, status;
    struct record header;
    while (going && (status = next_record(log, &header)) > 0) {
	records++;
	if (header.kind == RECORD_FLUSH) {
	    markers++;
	    if (changed) {
		first = markers;
		changed = 0;
	    }
	    continue;
	}
	if (first != 0) {
	    going = offer_marker_state(first, markers);
	    first = 0;
	}
	if (apply(log, &header, work, buffer, size) < 0) {
	    return fail("cannot replay into", workPath);
	}
	changed = 1;
    }
    if (going && status < 0) {
	fprintf(stderr, "writelog: %s: a truncated record\n", path);
	return 1;
    }
    if (going && first != 0) {
	going = offer_marker_state(first, markers);
    } else if (going && changed) {
	/* Writes after the last flush, as the device held them at the end. */
	going = offer_state(markers + 1, "end");
    }
    printf("done %" PRIu64 " %" PRIu64 "\n", markers, records);
    free(buffer);
    fclose(log);
    return close(work) < 0 ? fail("cannot close", workPath) : 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "serve") == 0) {
	return serve(argv[2], argv[3], argv[4]);
    }
    if (argc == 3 && strcmp(argv[1], "flushes") == 0) {
	return count_flushes(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "replay") == 0) {
	return replay(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: writelog serve IMAGE LOG MOUNTPOINT\n"
		    "       writelog flushes LOG\n"
		    "       writelog replay LOG WORK\n");
    return 2;
}
