# The caster at its connection cap: two holder processes keep HELD idle connections (from many
# loopback addresses), then 10,000 more connections arrive, each admitted by closing the oldest one
# still waiting for its request. Prints how long the 10,000 took, how many connects failed, and
# the longest gap a streaming rover saw meanwhile. The caster runs under a descriptor limit of
# 20,000; run it in a network namespace of its own so that its 30,000 connections take no port
# another program needs:
#   ip netns add capns; ip netns exec capns ip link set lo up
#   ip netns exec capns python3 bench/hostile/cap_stall.py build/release/caster/app/CorvaneNtripCaster 19000
import os, socket, subprocess, sys, tempfile, threading, time, resource, base64
prog, held = os.path.abspath(sys.argv[1]), int(sys.argv[2])
h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))
home = tempfile.mkdtemp(prefix="capstall-")
open(home + "/lic.dat", "w").write("00001 alice ALICEKEY x 0 0 0 a\r\n")
open(home + "/caster.ini", "w").write("[LIMITS]\r\nREQUESTTIMEOUT=600\r\nPENDINGPERADDRESS=0\r\n")
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
err = open(home + "/caster.err", "w")
p = subprocess.Popen(["prlimit", "--nofile=%d" % 20000, prog, "--home", home, "--port", str(port)],
                     cwd=home, stdout=err, stderr=err)
for _ in range(300):
    if "listening" in open(home + "/caster.err").read(): break
    time.sleep(0.1)
auth = base64.b64encode(b"alice:ALICEKEY").decode()
src = socket.create_connection(("127.0.0.1", port))
src.sendall(b"SOURCE alice@ALICEKEY /MP1\r\nSource-Agent: NTRIP x\r\n\r\n"); print(src.recv(100))
rov = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
rov.sendall(("GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP x\r\nAuthorization: Basic %s\r\n\r\n" % auth).encode()); print(rov.recv(100))
stop = False; gaps = []
def feed():
    while not stop:
        src.sendall(b"x" * 100); time.sleep(0.01)
def read():
    last = time.time()
    while not stop:
        try: d = rov.recv(65536)
        except Exception: break
        if not d: break
        now = time.time(); gaps.append(now - last); last = now
threading.Thread(target=feed, daemon=True).start(); threading.Thread(target=read, daemon=True).start()
conns = []
t0 = time.time()
import multiprocessing
def hold(first, count, ready):
    mine = []
    for i in range(first, first + count):
        c = socket.socket(); c.bind(("127.0.%d.%d" % (1 + i // 250 % 250, 3 + i % 250), 0)); c.connect(("127.0.0.1", port)); mine.append(c)
    ready.set(); time.sleep(600)
holders = []
for k in range(2):
    ev = multiprocessing.Event(); pr = multiprocessing.Process(target=hold, args=(k * (held // 2), held // 2, ev), daemon=True); pr.start(); ev.wait(); holders.append(pr)
print("held", held, "in %.1f s" % (time.time() - t0))
gaps.clear()
t0 = time.time()
failed = 0
for i in range(10000):   # each of these is admitted at the cap by closing the oldest
    c = socket.socket(); c.settimeout(3)
    try: c.connect(("127.0.0.1", port))
    except OSError:
        failed += 1
        if failed == 1: print("first connect failure at", i, "caster threads:", open("/proc/%d/stat" % p.pid).read().split()[2])
    conns.append(c)
print("connects that failed:", failed)
print("10000 more at the cap in %.2f s" % (time.time() - t0))
time.sleep(1)
stop = True
print("rover: max gap %.3f s, p99 gap %.3f s, blocks %d" % (max(gaps), sorted(gaps)[int(len(gaps) * .99)], len(gaps)) if gaps else "rover: received nothing")
print([l for l in open(home + "/caster.err").read().splitlines() if "limit" in l.lower()][:3])
p.terminate(); p.wait()
for h in holders:
    h.terminate()
