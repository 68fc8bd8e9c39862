#include "client/commandwords.h"

namespace z540ctl {

const CommandWord commandWords[] = {
    {words::interfaceStatus, Answer::replies, 0, Guard::none, bounds::toolMs},
    {words::setInterface, Answer::never, stopsMeasuring, Guard::none, bounds::toolMs},
    {words::server, Answer::replies, 0, Guard::none},
    {words::setServer, Answer::never, stopsMeasuring, Guard::none},
    {words::scancur, Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {words::streamInfo, Answer::whenSource, 0, Guard::none},
    {words::videoStatus, Answer::whenSource, 0, Guard::none},
    {words::nit, Answer::whenSource, 0, Guard::none},
    {words::pmt, Answer::whenSource, 0, Guard::none},
    {words::play, Answer::never, selectsSource, Guard::none},
    {words::interArrivalTimes, Answer::whenMeasuring, startsMeasuring, Guard::none},
    {words::measurement, Answer::replies, startsMeasuring, Guard::none},
    {words::ping, Answer::replies, 0, Guard::none, bounds::pingMs},
    {words::version, Answer::replies, 0, Guard::none},
    {words::update, Answer::replies, 0, Guard::none},
    {words::sendTs, Answer::never, selectsSource, Guard::none},
    {words::t2miFrame, Answer::whenSource, 0, Guard::none},
    {words::ipStatus, Answer::replies, 0, Guard::none, bounds::toolMs},
    {words::scanFpga, Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {words::ebsPlay, Answer::replies, selectsSource, Guard::none},
    {words::ebsServiceName, Answer::replies, 0, Guard::none},
    {words::ebsStatus, Answer::replies, 0, Guard::none},
    {words::ebsDecoder, Answer::replies, 0, Guard::none},
    {words::ebsAudioLevel, Answer::replies, 0, Guard::none},
    {words::ebsVersion, Answer::replies, 0, Guard::none},
    {words::record, Answer::never, selectsSource, Guard::none},
    {words::stopRecorder, Answer::never, removesSource | stopsMeasuring, Guard::none},
    {words::scanRecording, Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {words::recordingSize, Answer::replies, 0, Guard::none},
    {words::exportRecording, Answer::replies, removesSource | stopsMeasuring, Guard::none, bounds::exportMs},
    {words::startDab, Answer::never, removesSource | startsDab, Guard::dabStopped, bounds::startDabMs},
    {words::stopDab, Answer::never, stopsDab, Guard::dabRunning, bounds::stopDabMs},
    {words::dabFrame, Answer::replies, 0, Guard::dabRunning, bounds::dabFrameMs},
    {words::shell, Answer::never, 0, Guard::none, bounds::shellMs},
};
const size_t commandWordCount = sizeof commandWords / sizeof commandWords[0];

} // namespace z540ctl
