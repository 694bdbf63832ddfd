#pragma once
// Makes the directory reads of this test program fail on demand, as a disk
// error or a directory that changes under the reader would: while armed, the
// read after `entries_before_failure` entries fails with EIO.
namespace test_support {

void fail_directory_reads_after(int entries_before_failure);
void stop_failing_directory_reads();

}  // namespace test_support
