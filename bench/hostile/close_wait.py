# 500 connections that each send part of a request and close at once (data and FIN together);
# prints how many of the caster's sockets are still in CLOSE-WAIT 5 s later (the request deadline
# is set to 120 s, so only noticing the close can bring it to 0):
#   python3 bench/hostile/close_wait.py build/release/caster/app/CorvaneNtripCaster
import os, socket, subprocess, sys, tempfile, time
prog = os.path.abspath(sys.argv[1])
home = tempfile.mkdtemp(prefix="closewait-")
open(home + "/lic.dat", "w").write("00001 alice ALICEKEY x 0 0 0 a\r\n")
open(home + "/caster.ini", "w").write("[LIMITS]\r\nREQUESTTIMEOUT=120\r\nPENDINGPERADDRESS=0\r\n")
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
err = open(home + "/caster.err", "w")
p = subprocess.Popen([prog, "--home", home, "--port", str(port)], cwd=home, stdout=err, stderr=err)
for _ in range(300):
    if "listening" in open(home + "/caster.err").read(): break
    time.sleep(0.1)
for i in range(500):
    c = socket.socket(); c.bind(("127.0.%d.%d" % (1 + i // 200, 2 + i % 200), 0)); c.connect(("127.0.0.1", port))
    c.sendall(b"GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP half"); c.close()
time.sleep(5)
n = 0
for line in open("/proc/net/tcp").read().splitlines()[1:]:
    f = line.split()
    if int(f[1].split(":")[1], 16) == port and f[3] == "08": n += 1
print("CLOSE-WAIT after 5 s: %d of 500" % n)
p.terminate(); p.wait()
