/*
 * Points file descriptor 1 at a fresh temporary file and keeps a duplicate of the old descriptor
 * in saved_. text flushes stdio and rereads the whole file. release restores fd 1 once; the
 * destructor calls it too, and after the first call it only rereads the file.
 */
#include "stdout_tap.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "run_process.h"

stdout_tap::stdout_tap() : path_(make_temp_dir("stdout_tap") + "/out")
{
    // Flushing first keeps output already buffered out of the file.
    fflush(stdout);
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

stdout_tap::~stdout_tap()
{
    (void)release();
}

std::string stdout_tap::text()
{
    fflush(stdout);
    return read_file(path_);
}

std::string stdout_tap::release()
{
    std::string all = text();
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    return all;
}
