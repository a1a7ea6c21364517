// SPDX-License-Identifier: MIT
// The program with the Linux speech library, playing through a PulseAudio
// daemon of the test's own (a null sink, reached through ALSA's pulse plugin)
// at real-time pace, while the daemon or its sink fails in the ways a real
// one does: every run ends within its bound, with nothing on standard error
// but the program's own line. The library is also called in a process of the
// test's own, where what a stalled device leaves behind shows.
//
// Arguments after GoogleTest's own:
//   --program=PATH      the program
//   --library-dir=DIR   the folder of the speech library it is to bind
//   --pulseaudio=PATH   the PulseAudio daemon
//   --pactl=PATH        its control command
//   --parecord=PATH     its recording command
//   --espeak-ng=PATH    the espeak-ng command, for a reference recording

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "machine_load.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

struct Parameters {
	std::string program;
	std::string library_dir;
	std::string pulseaudio;
	std::string pactl;
	std::string parecord;
	std::string espeak_ng;
};
Parameters parameters;

const char init_failed[] = "Failed to initialize Velmarith.\n";
// What a run adds to the bounds of the calls it makes on an idle 2-core
// machine: starting the process, eSpeak NG and its connections to the server,
// and the scheduler's delays. A busy machine stretches it.
const double run_margin_seconds = 0.3;

// The daemon, in a runtime folder and home of its own, with one null sink,
// "speech", whose monitor records what is played.
class SoundServer {
public:
	explicit SoundServer(const ScratchDir &scratch)
	    : runtime_(scratch / "runtime"), home_(scratch / "home")
	{
		std::filesystem::create_directory(runtime_);
		std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
		std::filesystem::create_directory(home_);
		const std::string script = scratch / "server.pa";
		std::ofstream(script) << "load-module module-native-protocol-unix\n"
					 "load-module module-null-sink sink_name=speech\n"
					 "set-default-sink speech\n";
		daemon_ = std::make_unique<BackgroundProcess>(
			std::vector<std::string>{parameters.pulseaudio, "-n", "-F", script,
						 "--daemonize=no", "--exit-idle-time=-1",
						 "--log-target=file:" + (scratch / "server.log")},
			environment());
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!std::filesystem::exists(runtime_ + "/pulse/native") &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}

	bool ready() const { return std::filesystem::exists(runtime_ + "/pulse/native"); }

	// What a client needs to find the server.
	std::vector<std::string> environment() const
	{
		return {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + home_, "PATH=/usr/bin:/bin"};
	}

	void stop() const { daemon_->signal(SIGSTOP); }
	void kill_it() const { daemon_->signal(SIGKILL); }
	void suspend_sink() const
	{
		run_process({parameters.pactl, "suspend-sink", "speech", "1"}, environment());
	}

private:
	std::string runtime_;
	std::string home_;
	std::unique_ptr<BackgroundProcess> daemon_;
};

// What happens to the server: before the program starts, or half a second
// into its run.
enum class Trouble { none, stopped_before, suspended_during, stopped_during, killed_during };

struct ServerCase {
	const char *name;
	bool to_wav_file; // otherwise played on the ALSA device "pulse"
	Trouble trouble;
	int exit_status;
	const char *message;
	double at_least_seconds; // the figure the README gives, where it gives one
	double bound_seconds;    // the most the run may take, less the margin
};

class SoundServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (access(parameters.pulseaudio.c_str(), X_OK) != 0) {
			GTEST_SKIP() << parameters.pulseaudio << " is missing";
		}
		server_ = std::make_unique<SoundServer>(scratch_);
		ASSERT_TRUE(server_->ready()) << read_file(scratch_ / "server.log");
	}

	std::vector<std::string> environment(const std::vector<std::string> &extra) const
	{
		std::vector<std::string> environment = server_->environment();
		environment.insert(environment.end(), extra.begin(), extra.end());
		environment.push_back("LD_LIBRARY_PATH=" + parameters.library_dir);
		return environment;
	}

	ScratchDir scratch_;
	std::unique_ptr<SoundServer> server_;
};

class SoundServerRun : public SoundServerTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(SoundServerRun, EndsWithinItsBoundShowingOnlyTheProgramsLine)
{
	const ServerCase &expected = GetParam();
	const std::string wav = scratch_ / "speech.wav";
	const std::vector<std::string> output = {
		expected.to_wav_file ? "VELMARITH_OUTPUT=" + wav : "VELMARITH_ALSA_DEVICE=pulse"};
	if (expected.trouble == Trouble::stopped_before) {
		server_->stop();
	}
	std::thread trouble([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		switch (expected.trouble) {
		case Trouble::suspended_during:
			server_->suspend_sink();
			break;
		case Trouble::stopped_during:
			server_->stop();
			break;
		case Trouble::killed_during:
			server_->kill_it();
			break;
		default:
			break;
		}
	});
	const MachineLoad load;
	const auto started = std::chrono::steady_clock::now();
	const ProcessOutcome outcome = run_process({parameters.program}, environment(output));
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
	trouble.join();

	EXPECT_EQ(outcome.exit_status, expected.exit_status);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, expected.message);
	EXPECT_GE(took.count(), expected.at_least_seconds);
	EXPECT_LT(took.count(), expected.bound_seconds + run_margin_seconds * load.slowdown());
	if (expected.to_wav_file && expected.exit_status == 0) {
		EXPECT_TRUE(summarise_wav(wav).readable);
	}
}

// The library in a process of the test's own: a device that stops taking
// samples mid-speech (its sink suspended) is waited on cancellably, so that
// CleanupSpeech leaves no thread in it and InitSpeech right after it opens
// the device again rather than finding it busy.
TEST_F(SoundServerTest, ASpeechCancelledWhileTheDeviceStallsLeavesItFree)
{
	const std::string text = sentence_repeated(100);
	const pid_t child = fork();
	if (child == 0) {
		for (const std::string &variable : server_->environment()) {
			const std::string::size_type equals = variable.find('=');
			setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1,
			       1);
		}
		setenv("VELMARITH_ALSA_DEVICE", "pulse", 1);
		int step = 0;
		const auto check = [&step](bool done) {
			++step;
			if (!done) {
				_exit(step);
			}
		};
		check(InitSpeech() == VELMARITH_OK);
		check(SpeakText(text.c_str()) == VELMARITH_OK);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		server_->suspend_sink();
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		check(WaitUntilSpeechIsDone(0) == VELMARITH_STILL_SPEAKING);
		check(CleanupSpeech() == VELMARITH_OK);
		check(InitSpeech() == VELMARITH_OK);
		check(CleanupSpeech() == VELMARITH_OK);
		_exit(0);
	}
	ASSERT_GT(child, 0);
	EXPECT_EQ(exit_status_within(child, std::chrono::seconds(30)), 0) << "the step that failed";
}

INSTANTIATE_TEST_SUITE_P(Cases, SoundServerRun,
			 ::testing::Values(
				 // The wait's 10 s limit, then the release's 100 ms.
				 ServerCase{"SinkSuspendedMidSpeech", false,
					    Trouble::suspended_during, 0, "", 10.0, 10.1},
				 ServerCase{"ServerStoppedMidSpeech", false,
					    Trouble::stopped_during, 0, "", 10.0, 10.1},
				 // The output fails and the speech ends with it, before the wait's
				 // limit at the latest.
				 ServerCase{"ServerKilledMidSpeech", false, Trouble::killed_during,
					    0, "", 0.0, 10.1},
				 // Opening the device gives up after 2 s.
				 ServerCase{"ServerStoppedBeforeTheStart", false,
					    Trouble::stopped_before, 255, init_failed, 2.0, 2.0},
				 // WAV output reaches for no sound server: a second in all.
				 ServerCase{"WavOutputWithTheServerStopped", true,
					    Trouble::stopped_before, 0, "", 0.0,
					    1.0 - run_margin_seconds},
				 ServerCase{"WavOutputWithTheServerRunning", true, Trouble::none, 0,
					    "", 0.0, 1.0 - run_margin_seconds}),
			 [](const ::testing::TestParamInfo<ServerCase> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(SoundServerTest, TheServerPlaysTheWholeSentence)
{
	const std::string recording = scratch_ / "recording.wav";
	BackgroundProcess recorder(
		{parameters.parecord, "--device=speech.monitor", "--file-format=wav", recording},
		server_->environment());
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const auto started = std::chrono::steady_clock::now();
	const ProcessOutcome outcome =
		run_process({parameters.program}, environment({"VELMARITH_ALSA_DEVICE=pulse"}));
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	recorder.end(SIGINT);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	const std::string reference_path = scratch_ / "reference.wav";
	ASSERT_EQ(
		run_process({parameters.espeak_ng, "-w", reference_path, sentence}, {}).exit_status,
		0);
	const WavSummary reference = summarise_wav(reference_path);
	const WavSummary played = summarise_wav(recording);
	ASSERT_TRUE(played.readable);
	EXPECT_GT(played.rms, 0.001) << "silence";
	EXPECT_NEAR(played.sound_seconds, reference.sound_seconds, 0.1 * reference.sound_seconds);
	// At real-time pace, and played to its end before the program ends; the
	// rest is the server's latency and connecting to it.
	EXPECT_GT(took.count(), reference.sound_seconds);
	EXPECT_LT(took.count(), reference.seconds() + 2.0);
}

TEST_F(SoundServerTest, WavOutputLeavesTheServerAndTheHomeAlone)
{
	// A home of the program's own, where a client of the server would
	// keep its configuration and cookie.
	ScratchDir home;
	std::vector<std::string> environment =
		this->environment({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});
	for (std::string &variable : environment) {
		if (variable.rfind("HOME=", 0) == 0) {
			variable = "HOME=" + home.path();
		}
	}
	const ProcessOutcome outcome = run_process({parameters.program}, environment);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(summarise_wav(scratch_ / "speech.wav").readable);
	EXPECT_EQ(home.entries(), std::vector<std::string>{});
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--program", &parameters.program},
			   {"--library-dir", &parameters.library_dir},
			   {"--pulseaudio", &parameters.pulseaudio},
			   {"--pactl", &parameters.pactl},
			   {"--parecord", &parameters.parecord},
			   {"--espeak-ng", &parameters.espeak_ng}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
