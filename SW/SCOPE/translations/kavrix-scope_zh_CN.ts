<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Choices</name>
    <message>
        <location filename="../src/choices.cpp" line="11"/>
        <source>1 kS/s</source>
        <translation>1 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="11"/>
        <source>2 kS/s</source>
        <translation>2 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="12"/>
        <source>5 kS/s</source>
        <translation>5 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="12"/>
        <source>10 kS/s</source>
        <translation>10 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="13"/>
        <source>20 kS/s</source>
        <translation>20 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="13"/>
        <source>50 kS/s</source>
        <translation>50 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="14"/>
        <source>100 kS/s</source>
        <translation>100 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="14"/>
        <source>200 kS/s</source>
        <translation>200 kS/s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="16"/>
        <source>±10 V</source>
        <translation>±10 V</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="17"/>
        <source>±5 V</source>
        <translation>±5 V</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="21"/>
        <source>10 µs</source>
        <translation>10 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="21"/>
        <source>20 µs</source>
        <translation>20 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="22"/>
        <source>50 µs</source>
        <translation>50 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="22"/>
        <source>100 µs</source>
        <translation>100 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="23"/>
        <source>200 µs</source>
        <translation>200 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="23"/>
        <source>500 µs</source>
        <translation>500 µs</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="24"/>
        <source>1 ms</source>
        <translation>1 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="24"/>
        <source>2 ms</source>
        <translation>2 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="25"/>
        <source>5 ms</source>
        <translation>5 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="25"/>
        <source>10 ms</source>
        <translation>10 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="26"/>
        <source>20 ms</source>
        <translation>20 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="26"/>
        <source>50 ms</source>
        <translation>50 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="27"/>
        <source>100 ms</source>
        <translation>100 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="27"/>
        <source>200 ms</source>
        <translation>200 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="28"/>
        <source>500 ms</source>
        <translation>500 ms</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="28"/>
        <source>1 s</source>
        <translation>1 s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="29"/>
        <source>2 s</source>
        <translation>2 s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="29"/>
        <source>5 s</source>
        <translation>5 s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="30"/>
        <source>10 s</source>
        <translation>10 s</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="32"/>
        <source>Roll</source>
        <translation>滚动</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="33"/>
        <source>Auto</source>
        <translation>自动</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="34"/>
        <source>Normal</source>
        <translation>常规</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="38"/>
        <source>Rising</source>
        <translation>上升沿</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="39"/>
        <source>Falling</source>
        <translation>下降沿</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="41"/>
        <source>10 mV</source>
        <translation>10 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="41"/>
        <source>20 mV</source>
        <translation>20 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="42"/>
        <source>50 mV</source>
        <translation>50 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="42"/>
        <source>100 mV</source>
        <translation>100 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="43"/>
        <source>200 mV</source>
        <translation>200 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="43"/>
        <source>500 mV</source>
        <translation>500 mV</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="44"/>
        <source>1 V</source>
        <translation>1 V</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="44"/>
        <source>2 V</source>
        <translation>2 V</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="45"/>
        <source>5 V</source>
        <translation>5 V</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="49"/>
        <source>Rate</source>
        <translation>采样率</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="50"/>
        <source>Range</source>
        <translation>量程</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="51"/>
        <source>Oversampling</source>
        <translation>过采样</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="53"/>
        <source>Time/div</source>
        <translation>时基/格</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="54"/>
        <source>Sweep</source>
        <translation>扫描</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="55"/>
        <source>Trigger</source>
        <translation>触发源</translation>
    </message>
    <message>
        <location filename="../src/choices.cpp" line="56"/>
        <source>Slope</source>
        <translation>边沿</translation>
    </message>
</context>
<context>
    <name>kavrix::scope::ScopeView</name>
    <message>
        <location filename="../src/scope_view.cpp" line="176"/>
        <location filename="../src/scope_view.cpp" line="180"/>
        <source>%1/div</source>
        <translation>%1/格</translation>
    </message>
</context>
<context>
    <name>kavrix::scope::ScopeWindow</name>
    <message>
        <location filename="../src/scope_window.cpp" line="137"/>
        <location filename="../src/scope_window.cpp" line="453"/>
        <source>Connecting to %1</source>
        <translation>正在连接 %1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="168"/>
        <source>Run</source>
        <translation>运行</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="169"/>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="170"/>
        <source>Single</source>
        <translation>单次</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="178"/>
        <source>Board</source>
        <translation>板卡</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="197"/>
        <source>Acquisition</source>
        <translation>采集</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="199"/>
        <source>Time base and trigger</source>
        <translation>时基与触发</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="216"/>
        <source>History</source>
        <translation>历史</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="229"/>
        <source>Level</source>
        <translation>电平</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="230"/>
        <source>Position</source>
        <translation>位置</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="236"/>
        <source>Traces</source>
        <translation>通道</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="238"/>
        <source>V/div</source>
        <translation>伏/格</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="239"/>
        <source>Offset</source>
        <translation>偏移</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>Cursor 1</source>
        <translation>光标 1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>Cursor 2</source>
        <translation>光标 2</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>Mean</source>
        <translation>平均值</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>RMS</source>
        <translation>有效值</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>Min</source>
        <translation>最小值</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="272"/>
        <source>Max</source>
        <translation>最大值</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="273"/>
        <source>P-P</source>
        <translation>峰峰值</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="273"/>
        <source>Frequency</source>
        <translation>频率</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="289"/>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="290"/>
        <source>Save view as PNG...</source>
        <translation>将视图保存为 PNG...</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="291"/>
        <source>Save window as HDF5...</source>
        <translation>将窗口数据保存为 HDF5...</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="292"/>
        <source>Save window as CSV...</source>
        <translation>将窗口数据保存为 CSV...</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="294"/>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="298"/>
        <source>PNG images (*.png)</source>
        <translation>PNG 图像 (*.png)</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="298"/>
        <source>HDF5 files (*.h5)</source>
        <translation>HDF5 文件 (*.h5)</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="299"/>
        <source>CSV files (*.csv)</source>
        <translation>CSV 文件 (*.csv)</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="301"/>
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="367"/>
        <source>%1 (busy)</source>
        <translation>%1（占用）</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="371"/>
        <source>Board %1 left</source>
        <translation>板卡 %1 已拔出</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="384"/>
        <source>No board: the first one that arrives is opened</source>
        <translation>没有板卡：将打开第一块接入的板卡</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="385"/>
        <source>Board %1 is not present: it is opened when it arrives</source>
        <translation>板卡 %1 不在：接入后即打开</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="455"/>
        <source>No run %1 in the stream %2 at %3</source>
        <translation>%3 上的流 %2 中没有运行 %1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="458"/>
        <source>No run in the stream %1 at %2 yet: the first one is shown when it starts</source>
        <translation>%2 上的流 %1 中尚无运行：第一个运行开始时即显示</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="461"/>
        <source>No run of %1 in the stream %2 at %3 yet: it is shown when one starts</source>
        <translation>%3 上的流 %2 中尚无 %1 的运行：运行开始时即显示</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="538"/>
        <source>%1, run %2 at %3</source>
        <translation>%1，运行 %2，来自 %3</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="560"/>
        <source>Not published by the remote board</source>
        <translation>远程板卡未发布此通道</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="658"/>
        <source>Run %1 ended</source>
        <translation>运行 %1 已结束</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="678"/>
        <source>No board</source>
        <translation>没有板卡</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="680"/>
        <source>Stopped</source>
        <translation>已停止</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="683"/>
        <source>Running: triggered</source>
        <translation>运行中：已触发</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="684"/>
        <source>Running: waiting for a trigger</source>
        <translation>运行中：等待触发</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="685"/>
        <source>Running: auto, no trigger</source>
        <translation>运行中：自动，无触发</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="686"/>
        <source>Running</source>
        <translation>运行中</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="689"/>
        <source>Rate: %1</source>
        <translation>采样率：%1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="690"/>
        <source>FIFO: %1%</source>
        <translation>FIFO：%1%</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="691"/>
        <source>Lost: %1</source>
        <translation>丢失：%1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="700"/>
        <source>t1 = %1   t2 = %2   Δt = %3   1/Δt = %4</source>
        <translation>t1 = %1   t2 = %2   Δt = %3   1/Δt = %4</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="768"/>
        <location filename="../src/scope_window.cpp" line="790"/>
        <source>Cannot write %1</source>
        <translation>无法写入 %1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="775"/>
        <location filename="../src/scope_window.cpp" line="796"/>
        <source>Nothing captured yet</source>
        <translation>尚未采集到数据</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="495"/>
        <source>Opening run %1 of %2...</source>
        <translation>正在打开 %2 的运行 %1...</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="806"/>
        <source>Saving %1...</source>
        <translation>正在保存 %1...</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="813"/>
        <source>Saved %1</source>
        <translation>已保存 %1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="815"/>
        <source>Not saved: %1</source>
        <translation>未保存：%1</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="847"/>
        <source>A history of %1 s at %2 needs %3 MiB, more than the %4 MiB it may take (half of the memory available).</source>
        <translation>%2 下 %1 秒的历史需要 %3 MiB，超过允许的 %4 MiB（可用内存的一半）。</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="852"/>
        <source>The longest that fits is %1 s.</source>
        <translation>可容纳的最长历史为 %1 秒。</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="853"/>
        <source>Not even 1 s fits.</source>
        <translation>连 1 秒也容纳不下。</translation>
    </message>
    <message>
        <location filename="../src/scope_window.cpp" line="859"/>
        <source>Use %1 s</source>
        <translation>使用 %1 秒</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <location filename="../src/main.cpp" line="25"/>
        <source>Live view of a data-acquisition board</source>
        <translation>数据采集板卡的实时波形</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="28"/>
        <source>The board to open, by serial</source>
        <translation>要打开的板卡（序列号）</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="30"/>
        <source>Seconds of history to keep (100 unless changed)</source>
        <translation>保留的历史秒数（默认 100）</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="33"/>
        <source>Write the library&apos;s per-call trace (KavrixIO.log, or $KAVRIX_LOG)</source>
        <translation>写入函数库的逐次调用日志（KavrixIO.log 或 $KAVRIX_LOG）</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="36"/>
        <source>Show a board&apos;s run from a JetStream stream, view-only: nats://HOST:PORT[,URL...]</source>
        <translation>显示 JetStream 流中某板卡的运行（只读）：nats://主机:端口[,URL...]</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="39"/>
        <source>With --from: this run (default the board&apos;s newest)</source>
        <translation>与 --from 合用：此运行（默认该板卡最新的运行）</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="41"/>
        <source>With --from: the JetStream stream (default KAVRIX)</source>
        <translation>与 --from 合用：JetStream 流（默认 KAVRIX）</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="43"/>
        <source>With --from: file with the user on its first line, the password on its second</source>
        <translation>与 --from 合用：第一行为用户名、第二行为密码的文件</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="46"/>
        <source>With --from: file with the token on its first line</source>
        <translation>与 --from 合用：第一行为令牌的文件</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="48"/>
        <source>With --from: PEM file of the CA that signed the servers&apos; certificates</source>
        <translation>与 --from 合用：签发服务器证书的 CA 的 PEM 文件</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="51"/>
        <source>With --from: PEM client certificate</source>
        <translation>与 --from 合用：PEM 客户端证书</translation>
    </message>
    <message>
        <location filename="../src/main.cpp" line="52"/>
        <source>With --from: PEM key of --tls-cert</source>
        <translation>与 --from 合用：--tls-cert 的 PEM 私钥</translation>
    </message>
</context>
</TS>
