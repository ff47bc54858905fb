#pragma once
// Transcribed questions, their merge keys and text fingerprints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::question {

// One sighting of a test question as the model transcribed it. JSON keys:
// "number", "text", "choices", "complete", "select_count" (left out when 0),
// "frame" and "answer" (left out when empty).
struct Question {
  std::string Number{};                // as printed; empty when none is visible
  std::string Text{};                  // the stem; empty in an abbreviated sighting
  std::vector<std::string> Choices{};  // the options as printed
  bool Complete = false;               // the whole question and all options were visible
  std::int64_t SelectCount = 0;        // how many options to pick
  std::string Frame{};                 // file name of the frame, set by the model client
  std::string Answer{};                // an answer given with the transcription

  // The merge key: "n:" and the normalised number, or "t:" and the start of
  // the lower-cased text when there is no number.
  std::string Key() const;
};

class Accumulator;

// One question over all its sightings: the best transcription so far.
struct Merged : Question {
  std::int64_t Sightings = 0;          // sightings merged into this entry
  std::vector<std::string> Frames;     // frame names of the sightings, repeats kept

  // The frame that shows the question best: the first complete sighting's,
  // else this transcription's, else the first seen, else empty.
  std::string Photo() const;

  // The text the answering model is asked about.
  std::string Prompt() const;

 private:
  friend class Accumulator;
  // Takes q's frame as the photo when q is the first complete sighting with one.
  void consider(const Question& q);

  std::string photo_;
};

// 16 lower-case hex digits of SHA-256 over the text's lower-case ASCII words,
// without a leading label and number when a long enough stem follows.
std::string Fingerprint(std::string_view text);

// The entries of list that are whole, in the list's order.
std::vector<Merged> Complete(const std::vector<Merged>& list);

}  // namespace zelt::question
