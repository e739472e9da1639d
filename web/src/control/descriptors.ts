import { toJsonString } from "@bufbuild/protobuf";
import {
  AudioAnalyzerDescriptorSchema, AudioInputDescriptorSchema, AudioOutputDescriptorSchema,
  type AudioAnalyzerDescriptor, type AudioInputDescriptor, type AudioOutputDescriptor,
} from "../gen/remote_pb";

// Descriptors are compared by every field; their JSON form is their key.
export const inputKey = (d?: AudioInputDescriptor) => (d ? toJsonString(AudioInputDescriptorSchema, d) : "");
export const outputKey = (d?: AudioOutputDescriptor) => (d ? toJsonString(AudioOutputDescriptorSchema, d) : "");
export const analyzerKey = (d?: AudioAnalyzerDescriptor) => (d ? toJsonString(AudioAnalyzerDescriptorSchema, d) : "");

export const inputLabel = (d?: AudioInputDescriptor) => (d ? d.device || "(unnamed device)" : "(none)");
export const outputLabel = (d?: AudioOutputDescriptor) =>
  d ? `${d.device || "(unnamed device)"} ← ${inputLabel(d.input)}` : "(none)";
export const analyzerLabel = (d?: AudioAnalyzerDescriptor) =>
  d ? `${d.name} ← ${inputLabel(d.input)}` : "(none)";
