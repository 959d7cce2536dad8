// TaveloShared: everything the library exports.
#pragma once

#include <tavelo/AppGroup.hpp>
#include <tavelo/Audio/WAVWriter.hpp>
#include <tavelo/Platform/Notifications.hpp>
#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Platform/SpeechEngine.hpp>
#include <tavelo/SharedLogger.hpp>
#include <tavelo/Text/RegularExpression.hpp>
#include <tavelo/Theme/AccentPreset.hpp>
#include <tavelo/Theme/ThemeStore.hpp>
#include <tavelo/Transcription/HallucinationFilter.hpp>
#include <tavelo/Transcription/TextProcessor.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>
#include <tavelo/Transcription/TranscriptionTypes.hpp>
#include <tavelo/Transcription/WhisperModelCatalog.hpp>
