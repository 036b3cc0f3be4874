"""Reply texts of the command protocol and "application/eps" bodies."""
import json
import os
import re
import tempfile
import unittest

import helpers  # noqa: F401  (puts the simulator on the path)
from camsim import eps, texts

CFG = dict(phone="1001", model="7250", hw_version="QD_7250_V2", fw_version="1.0",
           camera_id="CAM1001", ip="127.0.0.11", width=352, height=288, fps=10,
           http_port=8080, sip_port=5060, password="1234")

REPLY = re.compile(r"^QD7210\.([A-Za-z.]+)\((.*)\)$")


def fields(reply_text):
    """Fields of a reply; checks that every field ends with a comma."""
    m = REPLY.match(reply_text)
    assert m, reply_text
    body = m.group(2)
    assert body.endswith(","), "last field lacks its comma: " + reply_text
    return m.group(1), body[:-1].split(",")


class ReplyTextTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "state.json")
        self.state = texts.CameraState(CFG, self.path)

    def tearDown(self):
        self.dir.cleanup()

    def run_cmd(self, text):
        return texts.handle_command(text, self.state)

    def test_every_query_has_its_reply_name_and_field_count(self):
        table = [
            ("QD7210.Query.INFO", "Reply.Query.INFO", 6),
            ("QD7210.Query.VideoParam", "Reply.Q.Video", 6),
            ("QD7210.Query.color", "Reply.Q.color", 9),
            ("QD7210.Query.net", "Reply.Query.net", 9),
            ("QD7210.Query.MD", "Reply.Query.MD", 25),
            ("QD7210.Query.DI", "Reply.Query.DI", 9),
            ("QD7210.Query.ftp", "Reply.Query.ftp", 3),
            ("QD7210.Query.smtp", "Reply.Query.smtp", 9),
            ("QD7210.Query.PTZ.Preset(0,)", "Reply.Query.PTZ.Preset", 17),
            ("QD7210.Query.PTZ.Cruise(1,1)", "Reply.Query.PTZ.Cruise", 20),
        ]
        for query, name, count in table:
            with self.subTest(query=query):
                out = self.run_cmd(query)
                self.assertTrue(out.ok, out.error)
                got_name, f = fields(out.reply)
                self.assertEqual(got_name, name)
                self.assertEqual(len(f), count)

    def test_info_reply_carries_model_in_hardware_version(self):
        _, f = fields(self.run_cmd("QD7210.Query.INFO").reply)
        self.assertEqual(f[0], "0")                       # not registered
        self.assertEqual(f[4].split("_")[1], "7250")      # the client's model rule
        self.assertEqual(f[5], "CAM1001")
        self.state.update(lambda d: d.update(sip_registered=1, users_connected=2))
        _, f = fields(self.run_cmd("qd7210.query.info").reply)  # names ignore case
        self.assertEqual((f[0], f[2]), ("1", "2"))

    def test_set_then_query_gives_the_same_values(self):
        table = [
            ("Set.video", [7, 1, 512, 25, 20, 75], "Query.VideoParam", None),
            ("Set.color", [1, 2, 3, 4, 0, 1, 2, 1, 0], "Query.color", None),
            ("Set.net", ["2", "10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", "", "bob", "pw"],
             "Query.net", "127.0.0.11"),
            ("Set.MD", [20, 20, 10, 5, 1, 10, 10, 80, 80, 0, 0, 0, 0, 0, 1, 5, 5, 90, 90,
                        "127.0.0.1", "2001", 1, 1, 0, 1], "Query.MD", None),
            ("Set.DI", [1, 1, "", "", 1, 1, 0, 1, 1], "Query.DI", None),
            ("Set.ftp", ["ftp.example", "u", "p"], "Query.ftp", None),
            ("Set.smtp", ["mail", "u", "p", "a@b", "c@d", "", "", "subj", "msg"], "Query.smtp", None),
        ]
        for set_name, args, query, extra in table:
            with self.subTest(command=set_name):
                out = self.run_cmd("QD7210.%s(%s)" % (set_name, ",".join(str(a) for a in args)))
                self.assertTrue(out.ok, out.error)
                self.assertTrue(out.changed)
                _, f = fields(self.run_cmd("QD7210." + query).reply)
                expect = [str(a) for a in args] + ([extra] if extra else [])
                self.assertEqual(f, expect)
        with open(self.path) as fh:                       # and the file holds it
            saved = json.load(fh)
        self.assertEqual(saved["video"]["resolution"], 7)
        self.assertEqual(saved["md"]["notify_phone"], "2001")

    def test_bad_commands_change_nothing(self):
        before = self.state.snapshot()
        for text in ["QD7210.Set.color(1,2,3)", "QD7210.Set.color(a,2,3,4,0,1,2,1,0)",
                     "QD7210.Set.video(3,1,512,25,20,75)", "QD7210.Set.net(9,a,b,c,d,e,f,g)",
                     "QD7210.Set.PTZ.Turn(0,1)", "QD7210.Set.Nothing(1)", "QD7210.Query.Nothing",
                     "QD7210.Set.color(1,2,3,4,0,1,2,1,0", "hello", "QD7210.Set.PTZ.Preset(0,17,)"]:
            with self.subTest(text=text):
                out = self.run_cmd(text)
                self.assertFalse(out.ok)
                self.assertTrue(out.error)
        self.assertEqual(self.state.snapshot(), before)

    def test_ptz_presets_and_cruise_paths(self):
        for cmd in ["QD7210.Set.PTZ.Turn(6,2)", "QD7210.Set.PTZ.Turn(8,1)", "QD7210.Set.PTZ.Zoom(1)",
                    "QD7210.Set.PTZ.Preset(1,3,door)", "QD7210.Set.PTZ.Turn(5,32)",
                    "QD7210.Set.PTZ.Preset(0,3,)",
                    "QD7210.Set.PTZ.Cruise(2,10,2,3,3,1,4,0,0,0,0,0,0,0,0,0,0,0,0,0)",
                    "QD7210.Set.PTZ.Cruise(1,1,2,,,,,,,,,,,,,,,,)", "QD7210.Set.PTZ.OnePushAF()",
                    "QD7210.Set.PTZ.AutoPan(1,1)"]:
            self.assertTrue(self.run_cmd(cmd).ok, cmd)
        ptz = self.state["ptz"]
        self.assertEqual((ptz["pan"], ptz["tilt"], ptz["zoom"]), (2, 1, 1))   # back at preset 3
        self.assertEqual((ptz["cruise_running"], ptz["autopan"], ptz["focus_count"]), (2, 1, 1))
        _, f = fields(self.run_cmd("QD7210.Query.PTZ.Preset(0,)").reply)
        self.assertEqual(f[0], "0")
        self.assertEqual(f[3], "door")
        _, f = fields(self.run_cmd("QD7210.Query.PTZ.Cruise(1,2)").reply)
        self.assertEqual(f[2:8], ["10", "3", "3", "1", "4", ""])
        self.assertTrue(self.run_cmd("QD7210.Set.PTZ.Cruise(0,,,,,,,,,,,,,,,,,,)").ok)
        self.assertEqual(self.state["ptz"]["cruise_running"], 0)

    def test_talkback_and_output_commands(self):
        self.assertEqual(self.run_cmd("QD7210.StartAud").action, "start_audio")
        self.assertEqual(self.run_cmd("QD7210.EndAud").action, "end_audio")
        self.run_cmd("QD7210.Set.DO")
        self.run_cmd("QD7210.Set.DO")
        self.assertEqual(self.state["do_count"], 2)
        self.run_cmd("QD7210.Set.color(1,1,1,1,0,0,0,0,0)")
        self.run_cmd("QD7210.Reset.color")
        self.assertEqual(self.state["color"]["brightness"], 50)

    def test_secrets_stay_out_of_logs(self):
        for text in ["QD7210.Set.ftp(host,user,s3cret)",
                     "QD7210.Set.net(2,1,2,3,4,5,user,s3cret)",
                     "QD7210.Set.smtp(a,b,s3cret,d,e,f,g,h,i)"]:
            self.assertNotIn("s3cret", texts.loggable(text))
        self.assertEqual(texts.loggable("QD7210.Query.color"), "QD7210.Query.color")


class EpsBodyTest(unittest.TestCase):
    LINE = re.compile(r"^(codec|cc|sys|ep): (\d+)((;[.\w]+=[^;\r\n]*)*)$")

    def info(self, **kw):
        base = {".v_t": 96, ".a_t": 8, ".CBR": True, ".v_res": 4, ".v_kbps": 512, ".v_fps": 10,
                ".v_pfr": 10, ".v_q": 10, ".reboot_user": "", ".DI": 1, ".co_s": 0,
                ".sip_reg": 1, ".cnt_rx": 2, ".cnt_tx": 0, ".a_user": "2001@127.0.0.1"}
        base.update(kw)
        return base

    def test_codec_marks_encode_the_marked_fields_in_table_order(self):
        seq = eps.Sequence()
        self.assertEqual(eps.encode(self.info(), {"codec": 0x18}, seq), "codec: 1;.v_res=4;.v_kbps=512\r\n")
        self.assertEqual(eps.encode(self.info(), {"codec": 0x18}, seq), "codec: 2;.v_res=4;.v_kbps=512\r\n")
        self.assertEqual(eps.encode(self.info(), {}, seq), "")
        self.assertEqual(eps.encode(self.info(), {"codec": 0, "cc": 0, "sys": 0}, seq), "")

    def test_kinds_in_order_with_own_counters_and_types(self):
        seq = eps.Sequence()
        body = eps.encode(self.info(**{".co_s": -1, ".CBR": False}),
                          {"sys": 0x7, "cc": 0xF, "codec": 0x4}, seq)
        lines = body.split("\r\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(lines[:3], [
            "codec: 1;.CBR=0",
            "cc: 1;.sip_reg=1;.cnt_rx=2;.cnt_tx=0;.a_user=2001@127.0.0.1",
            "sys: 1;.reboot_user=;.DI=1;.co_s=-1"])
        for line in lines[:3]:
            self.assertRegex(line, self.LINE)
        self.assertTrue(eps.encode(self.info(), {"sys": 0x6}, seq).startswith("sys: 2;.DI=1;.co_s=0"))

    def test_counter_wraps_at_16_bits(self):
        seq = eps.Sequence()
        seq._n["cc"] = 0xFFFF
        self.assertTrue(eps.encode(self.info(), {"cc": 0x1}, seq).startswith("cc: 0;"))

    def test_decode_reads_what_encode_writes(self):
        seq = eps.Sequence()
        body = eps.encode(self.info(), dict(eps.ALL_MARKS), seq) + eps.encode_ep("7250", "V2", "1.0", 1)
        parsed = eps.decode(body)
        self.assertEqual([p[0] for p in parsed], ["codec", "cc", "sys", "ep"])
        self.assertIn((".v_kbps", "512"), parsed[0][2])
        self.assertIn((".no", "7250"), parsed[3][2])
        for line in body.split("\r\n")[:-1]:
            self.assertRegex(line, self.LINE)


if __name__ == "__main__":
    unittest.main()
