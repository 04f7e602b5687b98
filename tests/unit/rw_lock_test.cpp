// The table's lock prefers writers: a waiting writer holds back new readers.
#include "platform/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringRwLockTest, WaitingWriterGoesBeforeLaterReaders) {
  platform::WriterPreferringRwLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0};
  std::atomic<int> lateReaderAt{0};

  lock.lock_shared();  // a lookup in progress
  std::thread writer([&] {
    std::unique_lock w(lock);
    writerAt = ++order;
  });
  // Let the writer queue up behind the first reader.
  while (lock.try_lock_shared()) {
    lock.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  std::thread lateReader([&] {
    std::shared_lock r(lock);
    lateReaderAt = ++order;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(order, 0) << "nobody may enter while the first reader holds the lock";
  lock.unlock_shared();
  writer.join();
  lateReader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(lateReaderAt, 2);
}

TEST(WriterPreferringRwLockTest, ReadersShareTheLock) {
  platform::WriterPreferringRwLock lock;
  std::shared_lock a(lock);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());
}

}  // namespace
