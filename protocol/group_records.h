// The records a group table stands for. A group of g data bytes arrives as g / 16 records of
// 16 bytes and, if g % 16 != 0, one record with the rest; groups follow each other until the
// table's 0. This is the one place that rule is written: the block reader checks records
// against it, the planner counts by it, the simulator serves by it.
#pragma once

#include "protocol/line_record.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelvane {

// Zero-terminated list of group lengths in data bytes; nullptr stands for an empty table.
using GroupTable = const std::uint8_t*;

// One data record: where its bytes start in the block and how many there are.
struct RecordSlice {
    std::int32_t offset;
    std::int32_t length;
    constexpr bool operator==(const RecordSlice&) const = default;
};

// The records of a table in order, as a range: for (RecordSlice record : GroupRecords(table)).
class GroupRecords {
  public:
    class Iterator {
      public:
        using value_type = RecordSlice;
        using difference_type = std::ptrdiff_t;

        constexpr Iterator() = default;
        constexpr explicit Iterator(GroupTable table) : entry_(table) { startGroup(); }

        constexpr RecordSlice operator*() const {
            return {offset_, std::min(groupLeft_, kMaxRecordDataBytes)};
        }
        constexpr Iterator& operator++() {
            const std::int32_t length = std::min(groupLeft_, kMaxRecordDataBytes);
            offset_ += length;
            groupLeft_ -= length;
            if (groupLeft_ == 0) {
                ++entry_;
                startGroup();
            }
            return *this;
        }
        constexpr Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        constexpr bool operator==(std::default_sentinel_t) const { return entry_ == nullptr; }

      private:
        constexpr void startGroup() {
            if (entry_ == nullptr || *entry_ == 0) {
                entry_ = nullptr;
                return;
            }
            groupLeft_ = *entry_;
        }

        GroupTable entry_ = nullptr; // nullptr once past the last record
        std::int32_t groupLeft_ = 0;
        std::int32_t offset_ = 0;
    };

    constexpr explicit GroupRecords(GroupTable table) : table_(table) {}
    constexpr Iterator begin() const { return Iterator(table_); }
    constexpr std::default_sentinel_t end() const { return {}; }

  private:
    GroupTable table_;
};

} // namespace kelvane
