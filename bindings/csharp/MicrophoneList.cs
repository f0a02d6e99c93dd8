// Reads the microphone list the library writes (a JSON array of objects), with no JSON
// library: .NET, Mono and Unity each bring a different one, or none.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Sorvane
{
    public static class MicrophoneList
    {
        /// <summary>The "microphone_name" of every object in the array, in order.
        /// Throws FormatException for text that is not such an array.</summary>
        public static string[] Names(string json)
        {
            if (json == null) throw new ArgumentNullException("json");
            var reader = new Reader(json);
            var names = new List<string>();
            reader.Expect('[');
            if (!reader.Take(']'))
            {
                do
                {
                    string name = null;
                    reader.Expect('{');
                    if (!reader.Take('}'))
                    {
                        do
                        {
                            string key = reader.String();
                            reader.Expect(':');
                            if (key == "microphone_name") name = reader.String();
                            else reader.SkipValue();
                        } while (reader.Take(','));
                        reader.Expect('}');
                    }
                    if (name == null) throw reader.Error("an entry without \"microphone_name\"");
                    names.Add(name);
                } while (reader.Take(','));
                reader.Expect(']');
            }
            reader.End();
            return names.ToArray();
        }

        sealed class Reader
        {
            readonly string text;
            int at;

            public Reader(string text)
            {
                this.text = text;
            }

            public FormatException Error(string what)
            {
                return new FormatException("microphone list: " + what + " at character " + at);
            }

            void SkipSpace()
            {
                while (at < text.Length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) at++;
            }

            public bool Take(char c)
            {
                SkipSpace();
                if (at < text.Length && text[at] == c)
                {
                    at++;
                    return true;
                }
                return false;
            }

            public void Expect(char c)
            {
                if (!Take(c)) throw Error("'" + c + "' expected");
            }

            public void End()
            {
                SkipSpace();
                if (at != text.Length) throw Error("text after the list");
            }

            public string String()
            {
                Expect('"');
                var s = new StringBuilder();
                while (true)
                {
                    if (at >= text.Length) throw Error("unterminated string");
                    char c = text[at++];
                    if (c == '"') return s.ToString();
                    if (c != '\\')
                    {
                        s.Append(c);
                        continue;
                    }
                    if (at >= text.Length) throw Error("unterminated string");
                    char e = text[at++];
                    switch (e)
                    {
                        case '"': s.Append('"'); break;
                        case '\\': s.Append('\\'); break;
                        case '/': s.Append('/'); break;
                        case 'b': s.Append('\b'); break;
                        case 'f': s.Append('\f'); break;
                        case 'n': s.Append('\n'); break;
                        case 'r': s.Append('\r'); break;
                        case 't': s.Append('\t'); break;
                        case 'u':
                            int code;
                            if (at + 4 > text.Length ||
                                !int.TryParse(text.Substring(at, 4), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code))
                                throw Error("bad \\u escape");
                            s.Append((char)code);  // a surrogate pair arrives as two escapes
                            at += 4;
                            break;
                        default: throw Error("bad escape \\" + e);
                    }
                }
            }

            // Any value: the list's objects may carry more than the name.
            public void SkipValue()
            {
                SkipSpace();
                if (at >= text.Length) throw Error("value expected");
                char c = text[at];
                if (c == '"')
                {
                    String();
                }
                else if (c == '{' || c == '[')
                {
                    char close = c == '{' ? '}' : ']';
                    at++;
                    if (Take(close)) return;
                    do
                    {
                        if (close == '}')
                        {
                            String();
                            Expect(':');
                        }
                        SkipValue();
                    } while (Take(','));
                    Expect(close);
                }
                else
                {
                    int start = at;
                    while (at < text.Length && "{}[],: \t\r\n\"".IndexOf(text[at]) < 0) at++;
                    if (at == start) throw Error("value expected");
                }
            }
        }
    }
}
