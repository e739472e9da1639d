#pragma once

#include <cstddef>

#include "remote.pb.h"

namespace zarbo::proto {

/// Hash over every field of an identifier or descriptor, consistent with
/// KeyEq: an absent nested `input` hashes differently from a present empty
/// one. For use as the hasher of unordered containers keyed by messages.
struct KeyHash {
  std::size_t operator()(const ::proto::grpc::SessionToken& k) const noexcept;
  std::size_t operator()(const ::proto::grpc::InstanceId& k) const noexcept;
  std::size_t operator()(
      const ::proto::grpc::AudioInputDescriptor& k) const noexcept;
  std::size_t operator()(
      const ::proto::grpc::AudioOutputDescriptor& k) const noexcept;
  std::size_t operator()(
      const ::proto::grpc::AudioAnalyzerDescriptor& k) const noexcept;
};

/// Value equality over every field, the nested `input` included (absent
/// and present-but-empty differ).
struct KeyEq {
  bool operator()(const ::proto::grpc::SessionToken& a,
                  const ::proto::grpc::SessionToken& b) const noexcept;
  bool operator()(const ::proto::grpc::InstanceId& a,
                  const ::proto::grpc::InstanceId& b) const noexcept;
  bool operator()(const ::proto::grpc::AudioInputDescriptor& a,
                  const ::proto::grpc::AudioInputDescriptor& b) const noexcept;
  bool operator()(const ::proto::grpc::AudioOutputDescriptor& a,
                  const ::proto::grpc::AudioOutputDescriptor& b) const noexcept;
  bool operator()(
      const ::proto::grpc::AudioAnalyzerDescriptor& a,
      const ::proto::grpc::AudioAnalyzerDescriptor& b) const noexcept;
};

}  // namespace zarbo::proto
