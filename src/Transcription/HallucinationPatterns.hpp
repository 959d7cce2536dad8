// The fragments a Whisper-family model is known to invent, as ICU regular
// expressions. They are joined with "|" into one alternation, in this order:
// at each position the first alternative that matches wins.
#pragma once

#include <array>
#include <string_view>

namespace tavelo::HallucinationFilter {

inline constexpr std::array<std::string_view, 32> kHallucinationPatterns = {
    // Blank-audio and no-speech markers.
    R"re(\[BLANK_AUDIO\])re",
    R"re(\[blank_audio\])re",
    R"re(\[no speech\])re",
    R"re(\[ Silence \])re",
    R"re(\(blank audio\))re",
    // Stock closing phrases, anywhere in the text.
    R"re(Thank you\.)re",
    R"re(Thanks for watching\.)re",
    // Single command words, only as the whole text.
    R"re(^Start\.$)re",
    R"re(^Stop\.$)re",
    R"re(^Go\.$)re",
    // Sound captions in parentheses.
    R"re(\(Bell\))re",
    R"re(\(Ding\))re",
    R"re(\(Chime\))re",
    R"re(\(Beep\))re",
    R"re(\(Click\))re",
    R"re(\(Typing\))re",
    R"re(\(Clicking\))re",
    R"re(\(Tapping\))re",
    R"re(\(Keyboard\))re",
    R"re(\(bell\))re",
    R"re(\(ding\))re",
    R"re(\(chime\))re",
    R"re(\(beep\))re",
    R"re(\(click\))re",
    R"re(\(typing\))re",
    R"re(\(clicking\))re",
    R"re(\(tapping\))re",
    R"re(\(keyboard\))re",
    // A bracketed tag on one line around one listed word.
    R"re(\[[^\]\n]{0,40}\b(?:music|sound|sounds|noise|noises|applause|laughter|laughs|laughing|silence|singing|humming|whistling|shouting|screaming|screams|cheers|cheering|crowd|audience|wind|blowing|blows|rain|raining|thunder|storm|door|doors|slams|slamming|knock|knocks|knocking|bell|bells|ringing|chime|chimes|beep|beeping|buzz|buzzing|tick|ticking|footsteps|breathing|breathes|sighing|sighs|sigh|coughing|coughs|sneezing|sneezes|sneeze|chuckling|chuckles|whimpering|whining|sobbing|crying|gasping|gasps|clicking|clicks|clacking|tapping|typing|keyboard|clapping|claps|chanting|rustling|birds|barking|meowing|engine|traffic|playing|plays|played|sings|sang|hums|whistles|piano|guitar|drums|violin|saxophone|speech|speaking|unintelligible|indistinct|inaudible|chatter|foreign|background|audio)\b[^\]\n]{0,40}\])re",
    // The same in parentheses, with the first 91 words of the list above.
    R"re(\([^)\n]{0,40}\b(?:music|sound|sounds|noise|noises|applause|laughter|laughs|laughing|silence|singing|humming|whistling|shouting|screaming|screams|cheers|cheering|crowd|audience|wind|blowing|blows|rain|raining|thunder|storm|door|doors|slams|slamming|knock|knocks|knocking|bell|bells|ringing|chime|chimes|beep|beeping|buzz|buzzing|tick|ticking|footsteps|breathing|breathes|sighing|sighs|sigh|coughing|coughs|sneezing|sneezes|sneeze|chuckling|chuckles|whimpering|whining|sobbing|crying|gasping|gasps|clicking|clicks|clacking|tapping|typing|keyboard|clapping|claps|chanting|rustling|birds|barking|meowing|engine|traffic|playing|plays|played|sings|sang|hums|whistles|piano|guitar|drums|violin|saxophone)\b[^)\n]{0,40}\))re",
    // Web addresses without and with a scheme.
    R"re(www\.[a-zA-Z0-9.-]+\.[a-z]{2,}(?:/[^\s]*)?)re",
    R"re(https?://[^\s]+)re",
};

// Runs of two or more spaces (U+0020 only).
inline constexpr std::string_view kMultiSpacePattern = " {2,}";

}  // namespace tavelo::HallucinationFilter
